// SPDX-License-Identifier: Apache-2.0
#include "help.h"

#include <sstream>
#include <vector>

#include "edof.h"

namespace edof_cli {

namespace {

struct Option {
  const char* flags;  // "-o, --output FILE": options, then their value
  const char* text;
};

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  std::vector<Option> options;
};

struct Section {
  const char* title;
  const char* text;  // paragraphs separated by blank lines
};

const char kName[] = "focus stacking and focus maps with the edof library";

const char kStackOutput[] =
    "the composite, in the format that its extension names (PNG, TIFF, "
    "JPEG, WebP, ...); 16-bit frames stay 16-bit in PNG and TIFF and are "
    "scaled to 8 bits in other formats; alpha is kept where the format has "
    "it";
const char kAllowDamaged[] =
    "use a damaged image as its decoder could read it, with a warning "
    "naming it, instead of failing";
const char kCompression[] =
    "TIFF compression: none, lzw or deflate (default deflate)";

const std::vector<Command> kCommands = {
    {"stack",
     "edof stack [options] -o FUSED IMAGE...",
     "Fuses a focus stack, frames of the same size, into one image sharp "
     "everywhere (a single frame comes out as it is). Each frame is first "
     "registered to a reference frame (scale, rotation and shift; a stack "
     "that is already registered "
     "is left as it is); then per pixel the frame whose focus measure "
     "(libedof's map, |map|^0.65 averaged over a window) is strongest is "
     "chosen, near silhouettes (where the choice jumps between frames) over "
     "a 3x3 box instead, and a median filter on the chosen frame removes "
     "isolated wrong picks. Pixels that a frame does not cover, and pixels "
     "of alpha 0, are never taken from it. A frame whose exposure or colour "
     "differs from the reference frame's (flicker, a drifting white "
     "balance) is first matched to it, by a gain per channel in linear "
     "light. A part of the subject that moves between frames is taken from "
     "one of them, not from two poses.",
     {{"-o, --output FILE", kStackOutput},
      {"--depth FILE",
       "also write the chosen frame per pixel, 0 for the first frame to 255 "
       "for the last, linear between"},
      {"--depth-color", "colour-map the depth image (with --depth)"},
      {"--window N",
       "side of the box over which focus is averaged (odd, 1 to 255, "
       "default 13)"},
      {"--consistency N",
       "side of the median filter on the chosen frame (odd, 1 for none, up "
       "to 255, default 9)"},
      {"--align MODEL",
       "the motion between frames: similarity (scale, rotation, shift; the "
       "default) or affine"},
      {"--no-align", "take the frames as they are, already registered"},
      {"--reference N",
       "the frame whose geometry the result takes, 0 for the first "
       "(default: the engine's choice, the frame nearest the middle of the "
       "stack among those that the others cover about as well as the "
       "best); it is never resampled"},
      {"--no-match",
       "take each frame's exposure and colour as they are, not matched to "
       "the reference's"},
      {"--transforms FILE",
       "also write the registration as JSON: per frame the 2x3 matrices "
       "between it and the reference, the motion at the corners in pixels, "
       "and the gain that matched each channel (1 for a frame left as it "
       "is)"},
      {"--crop",
       "write only the area that every frame covers (composite and depth)"},
      {"--strict-align",
       "fail on a frame that cannot be registered (one with no detail, "
       "frames too small to register) instead of stacking it as it is"},
      {"--allow-damaged", kAllowDamaged},
      {"--threads N",
       "threads to use, 0 for one per core (the default); the result does "
       "not depend on it"},
      {"--quality N", "JPEG and WebP quality, 1 to 100 (default 95)"},
      {"--compression KIND", kCompression}}},
    {"map",
     "edof map [options] -o MAP IMAGE",
     "Writes one image's focus map, as libedof computes it.",
     {{"-o, --output FILE",
       "a .tif or .tiff file holds the exact 32-bit float values; a .png "
       "file is a picture of |map| scaled so that its 99.5th percentile is "
       "white"},
      {"--allow-damaged", kAllowDamaged},
      {"--compression KIND", kCompression}}},
};

const std::vector<Option> kCommonOptions = {
    {"--library PATH",
     "the edof library to load (default: $EDOF_LIBRARY, else the one beside "
     "the program or in the installed library directory, else the system's "
     "search for " EDOF_SONAME ")"},
    {"-q, --quiet", "no progress and no notes on standard error"},
    {"-h, --help", "this help; after a command, that command's help"},
};

// Before a command or after it, as --help.
const Option kVersionOption = {"--version", "the program's version"};

const std::vector<Section> kSections = {
    {"INPUT",
     "Images are decoded by libpng, libjpeg, libtiff and OpenCV: PNG, JPEG, "
     "TIFF, WebP and the other formats OpenCV reads, 8 or 16 bits a sample, "
     "grey, colour or colour with alpha. Every page of a multi-page TIFF is "
     "a frame, in order, and such files mix freely with single images. Each "
     "frame is turned upright by its EXIF orientation. Only regular files "
     "are read (not FIFOs or devices).\n\n"
     "An image whose decoder reports damaged data (a file cut short, a CRC "
     "that does not match, corrupt compressed data) fails with \"FILE: "
     "damaged image (what the decoder said)\"; --allow-damaged uses it as "
     "decoded, with a warning line."},
    {"OUTPUT",
     "Each output is written to a temporary file beside it, flushed to the "
     "disk and renamed over it: an existing file is only ever replaced by a "
     "complete one. After an error or an interruption (SIGINT, SIGTERM, "
     "SIGHUP) the previous file is untouched and no temporary is left. A "
     "symbolic link is written through to its target; a new file gets the "
     "mode that the umask allows, a replaced one keeps its mode.\n\n"
     "The composite carries the reference frame's EXIF (its orientation "
     "reset), XMP and ICC profile (a WebP file takes no profile)."},
    {"ENVIRONMENT", "EDOF_LIBRARY: the edof library to load."},
    {"EXIT STATUS",
     "0 on success; 1 when the work fails (an image that cannot be read or "
     "written, not enough memory); 2 for a usage error. Every error is one "
     "line on standard error naming the file and the cause."},
};

// The words of `text` in lines of at most `width` characters, each after
// `indent` spaces; the first line's indent is left to the caller.
std::string Wrap(const std::string& text, size_t indent, size_t width) {
  std::istringstream words(text);
  std::string out, word;
  size_t column = indent;
  bool first = true;
  while (words >> word) {
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t end = text.find("\n\n", start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

constexpr size_t kWidth = 79, kFlagsWidth = 20;

std::string OptionLines(const std::vector<Option>& options) {
  std::string out;
  for (const Option& o : options) {
    std::string line = "  " + std::string(o.flags);
    if (line.size() > kFlagsWidth + 1)
      line += "\n" + std::string(kFlagsWidth + 3, ' ');
    else
      line += std::string(kFlagsWidth + 3 - line.size(), ' ');
    out += line + Wrap(o.text, kFlagsWidth + 3, kWidth) + "\n";
  }
  return out;
}

std::string TextSections() {
  std::string out;
  for (const Section& s : kSections) {
    std::string title = s.title;
    for (size_t i = 1; i < title.size(); ++i)
      title[i] = static_cast<char>(std::tolower(title[i]));
    out += "\n" + title + ":\n";
    for (const std::string& p : Paragraphs(s.text))
      out += "  " + Wrap(p, 2, kWidth) + "\n";
  }
  return out;
}

// Text for troff: backslashes and hyphens escaped, no line taken for a
// request.
std::string Troff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// "-o, --output FILE" as bold options and an italic value.
std::string TroffFlags(const std::string& flags) {
  std::istringstream words(flags);
  std::string out, word;
  while (words >> word) {
    if (!out.empty()) out += ' ';
    const bool comma = word.back() == ',';
    if (comma) word.pop_back();
    out += (word[0] == '-' ? "\\fB" : "\\fI") + Troff(word) + "\\fR";
    if (comma) out += ',';
  }
  return out;
}

std::string TroffOptions(const std::vector<Option>& options) {
  std::string out;
  for (const Option& o : options)
    out += ".TP\n" + TroffFlags(o.flags) + "\n" + Troff(o.text) + "\n";
  return out;
}

std::string TroffParagraphs(const std::string& text) {
  std::string out;
  bool first = true;
  for (const std::string& p : Paragraphs(text)) {
    if (!first) out += ".PP\n";
    out += Troff(p) + "\n";
    first = false;
  }
  return out;
}

}  // namespace

std::string HelpText(const std::string& command) {
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    return "usage: " + std::string(c.synopsis) + "\n\n" +
           Wrap(c.summary, 0, kWidth) + "\n\noptions:\n" +
           OptionLines(c.options) + "\ncommon options:\n" +
           OptionLines(kCommonOptions) + OptionLines({kVersionOption});
  }
  std::string out = "usage: ";
  for (const Command& c : kCommands)
    out += std::string(c.synopsis) + "\n       ";
  out +=
      "edof COMMAND --help | --version\n\nedof: " + std::string(kName) + ".\n";
  for (const Command& c : kCommands)
    out += "\n" + std::string(c.name) + ":\n  " + Wrap(c.summary, 2, kWidth) +
           "\n" + OptionLines(c.options);
  out += "\ncommon options:\n" + OptionLines(kCommonOptions) +
         OptionLines({kVersionOption});
  return out + TextSections();
}

std::string ManualPage() {
  std::string out = ".TH EDOF 1 \"\" \"edof " EDOF_VERSION
                    "\" \"User Commands\"\n.SH NAME\nedof \\- " +
                    Troff(kName) + "\n.SH SYNOPSIS\n.nf\n";
  for (const Command& c : kCommands) out += Troff(c.synopsis) + "\n";
  out += "edof COMMAND \\-\\-help | \\-\\-version\n.fi\n.SH COMMANDS\n";
  for (const Command& c : kCommands)
    out += ".SS " + std::string(c.name) + "\n" + TroffParagraphs(c.summary) +
           TroffOptions(c.options);
  out += ".SH COMMON OPTIONS\n" + TroffOptions(kCommonOptions) +
         TroffOptions({kVersionOption});
  for (const Section& s : kSections)
    out += ".SH " + std::string(s.title) + "\n" + TroffParagraphs(s.text);
  return out;
}

}  // namespace edof_cli
