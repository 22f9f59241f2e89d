// SPDX-License-Identifier: Apache-2.0
#include "option_table.h"

#include <iterator>

// The build knows the SONAME, which the help of --library names.
#ifndef EDOF_SONAME
#error "EDOF_SONAME is defined by the build"
#endif

namespace edof_cli {

namespace {

// Shared by the stack, fuse and map rows, so that the three commands describe the same choices in
// the same words. The kinds and the default are only text here; changing what the parser accepts
// means changing this sentence too.
const char kCompressionHelp[] =
    "TIFF compression: none, lzw or deflate (default deflate)";
// Also shared by the stack, fuse and map rows. The space that ends the first piece matters,
// because adjacent literals are joined with nothing between them.
const char kAllowDamagedHelp[] =
    "use a damaged image as its decoder could read it, with a warning "
    "naming it, instead of failing";

// Rows are grouped by scope: stack, batch, fuse, review, map, then the options taken everywhere.
// An id is not unique: kOutput has five rows, and batch calls its value FOLDER where the others
// say FILE. A search must therefore test the scope bits as well as the id or name. A null value
// marks a plain switch such as --crop. Ranges and defaults stand only in the help words, so
// nothing in a row enforces them: the 13 of --window is text. EDOF_SONAME must be a string
// literal, since it is joined to the words around it in the --library row.
const OptionRow kRows[] = {
    {kOutput, "output", "FILE", kStack,
     "the composite, in the format that its extension names (PNG, TIFF, "
     "JPEG, WebP, ...); 16-bit frames stay 16-bit in PNG and TIFF and are "
     "scaled to 8 bits in other formats; alpha is kept where the format has "
     "it"},
    {kDepth, "depth", "FILE", kStack,
     "also write the chosen frame per pixel: 16-bit grey .png, .tif or "
     ".tiff whose samples are frame numbers, 0 for the first frame (edof "
     "fuse --index reads it back exactly)"},
    {kDepthColor, "depth-color", "FILE", kStack,
     "also write the chosen frames as a picture: frame 0 to the last "
     "colour-mapped from dark blue to yellow, in any format"},
    {kWindow, "window", "N", kStack,
     "side of the box over which focus is averaged (odd, 1 to 255, default "
     "13)"},
    {kConsistency, "consistency", "N", kStack,
     "side of the median filter on the chosen frame (odd, 1 for none, up to "
     "255, default 9)"},
    {kAlign, "align", "MODEL", kStack,
     "the motion between frames: similarity (scale, rotation, shift; the "
     "default) or affine"},
    {kNoAlign, "no-align", nullptr, kStack,
     "take the frames as they are, already registered"},
    {kReference, "reference", "N", kStack,
     "the frame whose geometry the result takes, 0 for the first (default: "
     "the engine's choice, the frame nearest the middle of the stack among "
     "those that the others cover about as well as the best); it is never "
     "resampled"},
    {kNoMatch, "no-match", nullptr, kStack,
     "take each frame's exposure and colour as they are, not matched to the "
     "reference's"},
    {kTransforms, "transforms", "FILE", kStack,
     "also write the registration as JSON: per frame the 2x3 matrices "
     "between it and the reference, the motion at the corners in pixels, and "
     "the gain that matched each channel (1 for a frame left as it is)"},
    {kCrop, "crop", nullptr, kStack,
     "write only the area that every frame covers (composite and depth "
     "images)"},
    {kStrictAlign, "strict-align", nullptr, kStack,
     "fail on a frame that cannot be registered (one with no detail, frames "
     "too small to register) instead of stacking it as it is"},
    {kAllowDamaged, "allow-damaged", nullptr, kStack, kAllowDamagedHelp},
    {kLinearLight, "linear-light", nullptr, kStack,
     "16-bit frames hold linear light (raw conversions, microscopes): score "
     "them through the sRGB curve, as 8-bit images are (camera RAW frames "
     "always are)"},
    {kThreads, "threads", "N", kStack,
     "threads to use, 0 for one per core that the process may use (its CPU "
     "affinity and its cgroup's quota; the default); the result does not "
     "depend on it"},
    {kMemoryLimit, "memory-limit", "SIZE", kStack,
     "the memory the stack may take, in MiB or with a unit (512M, 2G; 0 for "
     "no limit); by default what the machine can give (the least of the "
     "memory cgroup's limit, the address-space limit and the available "
     "memory, less an eighth); a stack or a frame that needs more fails "
     "from the files' headers, before any frame is decoded, saying how much "
     "it needs"},
    {kQuality, "quality", "N", kStack,
     "JPEG and WebP quality, 1 to 100 (default 95)"},
    {kCompression, "compression", "KIND", kStack, kCompressionHelp},
    {kRawWhiteBalance, "raw-wb", "KIND", kStack,
     "white balance of camera RAW frames: camera (as shot, the default; "
     "daylight where the camera recorded none), daylight, or auto (grey "
     "world over the frame)"},
    {kRawOutput, "raw-output", "KIND", kStack,
     "how a stack of RAW frames is written: srgb (the default: sRGB's "
     "curve, ready to view) or linear (linear light, for further "
     "processing), each with the ICC profile that says which; a .tif output "
     "keeps its 16 bits"},

    {kOutput, "output", "FOLDER", kBatch,
     "where the composites go (made if missing; its parent must exist)"},
    {kGap, "gap", "SECONDS", kBatch,
     "the pause between two frames that ends a stack (default 10; 0: only "
     "focus distance splits a folder)"},
    {kSummary, "summary", "FILE", kBatch,
     "also write the table to FILE, as CSV (.csv) or JSON (.json)"},
    {kOverwrite, "overwrite", nullptr, kBatch,
     "stack again and replace the composites that exist, up to date or not"},

    {kOutput, "output", "FILE", kFuse,
     "the composite, in the format that its extension names, as edof stack "
     "writes it"},
    {kIndex, "index", "FILE", kFuse,
     "the frame per pixel: 16-bit grey frame numbers, 0 for the first "
     "(edof stack --depth); the size of the frames, or of the area they all "
     "cover for an index that edof stack --crop wrote"},
    {kTransforms, "transforms", "FILE", kFuse,
     "the registration that edof stack --transforms wrote (default: the "
     "frames as they are, unmatched); its reference frame's metadata goes "
     "to the composite"},
    {kAllowDamaged, "allow-damaged", nullptr, kFuse, kAllowDamagedHelp},
    {kThreads, "threads", "N", kFuse,
     "threads to use, 0 for one per core that the process may use (the "
     "default)"},
    {kQuality, "quality", "N", kFuse,
     "JPEG and WebP quality, 1 to 100 (default 95)"},
    {kCompression, "compression", "KIND", kFuse, kCompressionHelp},

    {kIndex, "index", "FILE", kReview,
     "start from this index (an earlier run's --depth) and read the "
     "registration from --transforms, instead of stacking"},
    {kOutput, "output", "FILE", kReview, "where the composite is saved"},
    {kDepth, "depth", "FILE", kReview,
     "where the index is saved (16-bit .png, .tif or .tiff)"},
    {kTransforms, "transforms", "FILE", kReview,
     "where the registration goes (or is read from, with --index)"},

    {kOutput, "output", "FILE", kMap,
     "a .tif or .tiff file holds the exact 32-bit float values; a .png file "
     "is a picture of |map| scaled so that its 99.5th percentile is white"},
    {kAllowDamaged, "allow-damaged", nullptr, kMap, kAllowDamagedHelp},
    {kCompression, "compression", "KIND", kMap, kCompressionHelp},

    {kLibrary, "library", "PATH", kEverywhere,
     "the edof library to load (default: $EDOF_LIBRARY, else the one beside "
     "the program or in the installed library directory, else the system's "
     "search for " EDOF_SONAME ")"},
    {kQuiet, "quiet", nullptr, kEverywhere,
     "no progress and no notes on standard error"},
    {kHelp, "help", nullptr, kEverywhere,
     "this help; after a command, that command's help"},
    {kVersion, "version", nullptr, kEverywhere, "the program's version"},
};

}  // namespace

// The table is built on the first call and kept until the program ends, so callers may hold the
// reference or pointers to its rows. C++ makes that first call sound even when several threads
// arrive together. The rows are copied from kRows, but their name, value and help pointers still
// lead to string literals, which live as long as the program.
const std::vector<OptionRow>& OptionTable() {
  // The bounds come from the array itself, so a new row needs no count to be updated.
  static const std::vector<OptionRow> table(std::begin(kRows), std::end(kRows));
  return table;
}

// Puts the parts together from left to right, leaving out those that the row lacks. The --threads
// row gives "--threads N", the --help row gives "-h, --help", and --version, with neither letter
// nor value, gives just its name with the dashes.
std::string OptionFlags(const OptionRow& row) {
  std::string flags;
  // An id below 256 is the character code of its letter, so the cast alone recovers it: kQuiet
  // becomes "-q, ". kVersion is 256, the first id past that range, and the ids after it count up
  // from there, so none of them is mistaken for a letter.
  if (HasLetter(row))
    flags = std::string("-") + static_cast<char>(row.id) + ", ";
  flags += std::string("--") + row.name;
  // The test is needed because appending a null pointer as a string is undefined. The value
  // follows a space, not an equals sign, in the form that the help shows.
  if (row.value != nullptr) flags += std::string(" ") + row.value;
  return flags;
}

}  // namespace edof_cli
