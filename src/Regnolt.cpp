#include "Regnolt.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>

#include "rtl/fileexists.h"
#include "rtl/runtime.h"

namespace regnolt {

rtl::Answer Jahr, Monat, Tag, Stunde, Minute;
std::string NameDatei, DateiName;
alignas(2 * 1024 * 1024) int32_t FeldWert[kRows][kCols];
int32_t y;
uint8_t r1;
rtl::ByteFile f;
rtl::TextFile fi;
const rtl::Exception* E = nullptr;

namespace {

void WriteLn(std::string_view text) {
    rtl::ConsoleWrite(text);
    rtl::ConsoleWrite("\r\n");
    rtl::ConsoleEndStatement();
    rtl::IOCheck();
}

void Prompt(std::string_view text) {
    rtl::ConsoleWrite(text);
    rtl::ConsoleEndStatement();
    rtl::IOCheck();
}

// Reads one answer; `ended` stays true only while every answer of the pass
// met the end of input without a byte.
void Ask(std::string_view prompt, rtl::Answer& answer, bool& ended) {
    Prompt(prompt);
    ended = rtl::ConsoleReadAnswer(answer) && ended;
}

void RunSequence() {
    Banner();
    Dialogue();
    ProgressLines();
    OpenInput();
    CreateOutput();
    HeaderEcho();
    if (!DirectPass()) {
        DecodePass();
        WriteValues();
    }
    CloseInput();
    CloseOutput();
}

// Made before it is needed: when memory has run out, it cannot be made.
const rtl::EOutOfMemory kOutOfMemory;

// One statement; it allocates nothing, for the same reason.
void ReportFailure(const rtl::Exception& caught) {
    E = &caught;
    rtl::ConsoleWrite(E->ClassName());
    rtl::ConsoleWrite(": ");
    rtl::ConsoleWrite(E->Message());
    rtl::ConsoleWrite("\r\n");
    rtl::ConsoleEndStatement();
    rtl::IOCheck();
}

}  // namespace

void Banner() {
    WriteLn("Routine zum Einlesen und Umwandeln von RADOLAN RY Dateien");
    WriteLn("Ausgabe ASCII Format für ArcGIS Raster");
    WriteLn(" ");
    WriteLn("RADOLAN Dateiname: raa01-ry_10000-JJMMTTHHMM-dwd---bin.gz  (Binär Format)");
    WriteLn("AUSGABE Dateiname: raa01-ry_10000-JJMMTTHHMM-dwd---asc.asc (ASCII Format)");
    WriteLn(" ");
}

void Dialogue() {
    for (;;) {
        bool ended = true;
        Ask("Jahr   (JJ): ", Jahr, ended);
        rtl::IOCheck();
        std::string name = "raa01-ry_10000-";
        name += Jahr.View();
        Ask("Monat  (MM): ", Monat, ended);
        rtl::IOCheck();
        name += Monat.View();
        Ask("Tag    (TT): ", Tag, ended);
        rtl::IOCheck();
        name += Tag.View();
        Ask("Stunde (HH): ", Stunde, ended);
        rtl::IOCheck();
        name += Stunde.View();
        Ask("Minute (MM): ", Minute, ended);
        // Five answers that all met the end of input: none will ever come.
        if (ended) rtl::SetIOResult(rtl::kReadBeyondEnd);
        rtl::IOCheck();
        name += Minute.View();
        NameDatei = name;
        DateiName = NameDatei + "-dwd---bin";
        if (rtl::FileExists(DateiName)) return;
    }
}

void ProgressLines() {
    WriteLn(" ");
    WriteLn("Datei wird umgewandelt");
    rtl::ConsoleWrite("Dateiname: ");
    rtl::ConsoleWriteNarrow(DateiName);
    rtl::ConsoleWrite("\r\n");
    rtl::ConsoleEndStatement();
    rtl::IOCheck();
}

void OpenInput() {
    rtl::ByteFileOpen(f, DateiName);
    rtl::IOCheck();
}

void CreateOutput() {
    DateiName = NameDatei + "-dwd---asc.asc";
    rtl::TextFileAssign(fi, DateiName);
    rtl::TextFileRewrite(fi);
    rtl::IOCheck();
    for (const char* line : {"NCOLS 900", "NROWS 900", "XLLCORNER -523,4622", "YLLCORNER -4658,645", "CELLSIZE 1",
                             "NODATA_VALUE -2500"}) {
        rtl::TextWrite(fi, line);
        rtl::TextWriteLn(fi);
        rtl::IOCheck();
    }
}

void HeaderEcho() {
    do {
        r1 = rtl::ByteFileRead(f);
        rtl::IOCheck();
        rtl::ConsoleWriteLatin1(r1);
        rtl::ConsoleEndStatement();
        rtl::IOCheck();
    } while (r1 != 3);
}

namespace {
// The cells' texts by pixel word, made from CellValue as words turn up.
rtl::WordCellTexts texts;
}  // namespace

bool DirectPass() {
    constexpr uint64_t kRowBytes = 2 * kCols;
    uint64_t start = 0, size = 0;
    if (!rtl::ByteFileSeekable(f, start, size) || size < start || size - start < kRows * kRowBytes) return false;
    // The grid is written from its northern row, the file's last: the file is
    // read from its end back, as many rows at a time as its buffer holds, and
    // the rows go out as text at once, so that no grid-sized memory is touched
    // (its fresh pages cost more than the arithmetic, bench/compare). Read
    // back to front, a file not in memory would get no read-ahead: the block
    // is asked for front to back first.
    constexpr int32_t kRowsPerRead = static_cast<int32_t>(sizeof f.buf / kRowBytes);
    rtl::ByteFileWillRead(f, start, kRows * kRowBytes);
    for (y = kRows; y >= 1;) {
        int32_t n = std::min(y, kRowsPerRead);
        const unsigned char* rows = rtl::ByteFileReadAt(f, start + static_cast<uint64_t>(y - n) * kRowBytes,
                                                        static_cast<size_t>(n) * kRowBytes);
        rtl::IOCheck();
        for (int32_t k = n - 1; k >= 0; --k, --y) {
            rtl::TextWriteWordCells(fi, rows + static_cast<size_t>(k) * kRowBytes, kCols, CellValue.data(), texts);
            rtl::IOCheck();
        }
    }
    return true;
}

void DecodePass() {
    // One call maps the whole grid instead of a page fault for every 4 KiB
    // of it (bench/compare: whole run).
    madvise(FeldWert, sizeof FeldWert, MADV_HUGEPAGE);
    madvise(FeldWert, sizeof FeldWert, MADV_POPULATE_WRITE);
    unsigned char row[2 * kCols];
    for (y = 1; y <= kRows; ++y) {
        size_t got = rtl::ByteFileReadBlock(f, row, sizeof row);
        // Only the whole words read so far; the check then ends the run.
        int32_t* cells = FeldWert[y - 1];
        for (size_t k = 0; k + 1 < got; k += 2) cells[k / 2] = CellValue[row[k] | row[k + 1] << 8];
        rtl::IOCheck();
    }
}

void WriteValues() {
    for (y = kRows; y >= 1; --y) {
        // A row at a time from the table of the cells' texts: the check
        // after each cell cost as much as the copy (bench/compare).
        rtl::TextWriteCells(fi, FeldWert[y - 1], kCols);
        rtl::IOCheck();
    }
}

void CloseInput() {
    rtl::ByteFileClose(f);
    rtl::IOCheck();
}

void CloseOutput() {
    rtl::TextFileClose(fi);
    rtl::IOCheck();
}

int Regnolt() {
    rtl::StartUp();
    int exit_code = 0;
    try {
        try {
            RunSequence();
        } catch (const rtl::Exception& e) {
            exit_code = 1;
            ReportFailure(e);
        } catch (const std::bad_alloc&) {
            exit_code = 1;
            ReportFailure(kOutOfMemory);
        } catch (const std::exception& e) {
            exit_code = 1;
            ReportFailure(rtl::Exception("Exception", e.what()));
        }
    } catch (const rtl::Exception& e) {
        // The failure line itself could not be written.
        rtl::LastResortReport(e);
        exit_code = 1;
    }
    return rtl::ShutDown(exit_code);
}

}  // namespace regnolt
