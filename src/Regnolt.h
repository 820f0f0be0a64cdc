// The converter: one RY composite into an ASCII grid, as one fixed run
// sequence over the program's globals.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cell_table.h"
#include "rtl/bytefile.h"
#include "rtl/console.h"
#include "rtl/ioresult.h"
#include "rtl/textfile.h"

namespace regnolt {

inline constexpr int32_t kCols = 900;
inline constexpr int32_t kRows = 900;

extern rtl::Answer Jahr, Monat, Tag, Stunde, Minute;
extern std::string NameDatei;  // the name stem, from the answers
extern std::string DateiName;  // the input name, from stage 5 on the output name

// The grid: cell [x, y] (column x from the west, row y from the south,
// both from 1) is FeldWert[y - 1][x - 1], so that both the decode and the
// write walk memory in order.
extern int32_t FeldWert[kRows][kCols];
inline int32_t& Feld(int32_t x, int32_t y) { return FeldWert[y - 1][x - 1]; }

extern int32_t y;   // the row of the decode and the write loops
extern uint8_t r1;  // the byte just read by the header echo
extern rtl::ByteFile f;   // the input
extern rtl::TextFile fi;  // the output
extern const rtl::Exception* E;

// The stages, in the order of the run sequence.
void Banner();
void Dialogue();
void ProgressLines();
void OpenInput();
void CreateOutput();
void HeaderEcho();
// The decode and the write in one pass over an input that can be read at
// any position and holds the whole pixel block; false, with nothing read or
// written, where it cannot: DecodePass and WriteValues then do the two.
bool DirectPass();
void DecodePass();
void WriteValues();
void CloseInput();
void CloseOutput();

// The whole program: start-up, the run sequence in its error trap, exit.
// Returns the exit code.
int Regnolt();

}  // namespace regnolt
