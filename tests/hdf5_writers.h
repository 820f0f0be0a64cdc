// Writers of small HDF5 files in memory: scalar attributes, groups, and the
// file image at the end. Shared by the kit of the HDF5 tests (odim_kit) and
// the fuzz target of the HDF5 reader, which builds its files the same way.
#pragma once

#include <hdf5.h>

#include <string>
#include <vector>

namespace h5writers {

// A scalar text attribute, NUL-terminated like DWD's.
inline void TextAttribute(hid_t at, const char* name, const std::string& value) {
    hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, value.size() + 1);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t a = H5Acreate2(at, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, type, value.c_str());
    H5Aclose(a);
    H5Sclose(space);
    H5Tclose(type);
}

// A scalar number attribute stored as `type`, converted from a double.
inline void NumberAttribute(hid_t at, const char* name, double value, hid_t type = H5T_IEEE_F64LE) {
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t a = H5Acreate2(at, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, H5T_NATIVE_DOUBLE, &value);
    H5Aclose(a);
    H5Sclose(space);
}

inline hid_t Group(hid_t at, const char* name) { return H5Gcreate2(at, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT); }

// A new file named `name` that lives in memory only (never written out);
// negative where it cannot be made. Library errors are not printed.
inline hid_t MemoryFile(const std::string& name) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_fapl_core(fapl, 1 << 16, 0);
    hid_t file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    return file;
}

// The bytes of `file` as a file on disk would hold them; closes it.
inline std::vector<unsigned char> CloseToImage(hid_t file) {
    H5Fflush(file, H5F_SCOPE_GLOBAL);
    ssize_t size = H5Fget_file_image(file, nullptr, 0);
    std::vector<unsigned char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    H5Fget_file_image(file, bytes.data(), bytes.size());
    H5Fclose(file);
    return bytes;
}

}  // namespace h5writers
