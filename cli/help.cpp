// SPDX-License-Identifier: Apache-2.0
#include "help.h"

#include <sstream>
#include <vector>

#include "edof.h"
#include "option_table.h"
#include "temporary_files.h"

namespace edof_cli {

namespace {

// One row per command. HelpText and ManualPage both walk these rows, so a command added to the
// table appears in the help and in the manual without further code.
struct Command {
  // Compared exactly with HelpText's argument, and printed as the heading of the command's part.
  const char* name;
  // Passed to OptionsOf, which picks the rows of the option table that share this bit.
  int scope;  // its options' OptionScope
  // Printed unwrapped in both renderings, so its length is the length of the line.
  const char* synopsis;
  // Kept to one paragraph: the help passes it whole to Wrap, which would swallow a blank line,
  // whereas the manual would start a new paragraph there.
  const char* summary;
};

// A part of the text that belongs to no command. It closes the general help and the manual, and is
// left out of the help for a single command.
struct Section {
  // In capitals, as the manual's headings are; TextSections lowers them for the terminal.
  const char* title;
  std::string text;  // paragraphs separated by blank lines
};

// Plain text with bare hyphens. The manual escapes it through Troff, so escapes written here would
// come out doubled.
const char kName[] = "focus stacking and focus maps with the edof library";

// The order here is the order of the usage lines, the command parts and the manual's subsections.
const std::vector<Command> kCommands = {
    {"stack", kStack, "edof stack [options] -o FUSED IMAGE...",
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
     "one of them, not from two poses."},
    {"batch", kBatch, "edof batch [options] -o FOLDER INPUT...",
     "Fuses many stacks in one run, one after another, each as edof stack "
     "does, with all the cores. Each INPUT is a folder of frames, or a "
     "folder of such folders. A folder's frames are taken in capture order "
     "and split into stacks where the capture time (EXIF DateTimeOriginal "
     "with SubSecTimeOriginal) jumps by more than --gap seconds, or where "
     "the focus distance that the camera records runs back towards where "
     "the stack began; a folder of one stack stays one stack. Where RAW and "
     "JPEG files of the same shots lie side by side, the RAW files are the "
     "frames. Each stack's composite is FOLDER/FIRST-LAST.tif, named after "
     "its first and last frames (-2, -3, ... where two stacks would share "
     "a name). A stack that fails is told in one line and the others go "
     "on; at the end a table of the stacks (frames, reference frame, the "
     "largest motion that alignment found, time, output, result) is "
     "printed on standard output, and the status is 1 if any stack failed. "
     "A stack whose composite is newer than all its frames is skipped, so "
     "that a batch run again does only what is left; a composite older "
     "than its frames is kept and the stack fails (--overwrite replaces "
     "it). The options of edof stack apply to every stack, except --depth "
     "and --transforms."},
    {"fuse", kFuse, "edof fuse [options] --index INDEX -o FUSED IMAGE...",
     "Makes the composite that an index gives: each pixel taken from the "
     "frame that INDEX names there (as edof stack --depth wrote it, or "
     "edited, to take a region from another frame), each frame registered "
     "and matched as the stack's registration says. The index and "
     "registration that edof stack wrote give its composite bit for bit. "
     "IMAGE... are the stack's frames, in the order edof stack had them."},
    {"review", kReview,
     "edof review [stack options] -o FUSED --depth INDEX --transforms T.json "
     "IMAGE...",
     "Stacks the frames as edof stack does (with its options; or, with "
     "--index, takes an earlier run's index and its registration T.json) "
     "and serves a page to look at the result and retouch it: on 127.0.0.1 "
     "only, on a free port, under a random token; the address is printed "
     "(and opened where a desktop is). The page shows the composite, any "
     "frame registered into its geometry, and the chosen frame per pixel in "
     "colour; a brush paints the chosen frame's pixels into the composite, "
     "an eraser restores the automatic choice, with undo and redo. Saving "
     "writes FUSED and INDEX, of which edof fuse makes FUSED again, bit for "
     "bit. Done on the page, or Ctrl-C, stops the server. Keys: F frame or "
     "composite, Left and Right the frame, D depth, B brush, E eraser, [ "
     "and ] its size, Ctrl+Z undo, Ctrl+Shift+Z or Ctrl+Y redo, S save, 1 "
     "for 1:1, 0 to fit, + and - to zoom; the wheel zooms, a drag with the "
     "right button or with Shift pans."},
    {"map", kMap, "edof map [options] -o MAP IMAGE",
     "Writes one image's focus map, as libedof computes it from the image's "
     "bytes as OpenCV decodes them: blue, green, red, so that blue weighs "
     "0.299 and red 0.114; 16-bit samples divided by 257 and rounded, grey "
     "as three equal channels, alpha dropped. This is the map that a host "
     "passing the decoded image to libedof gets; the focus measure of edof "
     "stack weighs red 0.299 and blue 0.114 instead, and takes 16-bit frames "
     "on the range that the stack uses."},
};

// Made on first use: the OUTPUT section names the signals that the program
// handles, as temporary_files.cpp lists them.
const std::vector<Section>& Sections() {
  // A local static, so HandledSignalNames() is called at the first use and not while the program's
  // globals are still being initialised. The returned reference stays valid until the program
  // exits.
  static const std::vector<Section> sections = {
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
      {"RAW FRAMES",
       "Camera RAW files (CR2, CR3, NEF, ARW, RAF, ORF, RW2, PEF, DNG and the "
       "other formats that LibRaw reads, known by their extension) are "
       "decoded by LibRaw to 16-bit linear RGB: white balanced (--raw-wb), "
       "demosaiced with AHD, in sRGB primaries, cropped to the sensor's "
       "active area and turned upright as the camera recorded. The stack is "
       "fused in linear light at full depth and written as --raw-output "
       "says, with the reference frame's EXIF (camera, lens, exposure, focus "
       "distance where recorded). A RAW file whose data LibRaw finds short "
       "or corrupt is damaged input as above.\n\n"
       "From a card to a folder of finished stacks: edof batch -o stacks "
       "/media/card/DCIM/100CANON fuses every stack on the card into "
       "stacks/FIRST-LAST.tif, 16-bit sRGB TIFF; run again after more "
       "shooting, it does only the new stacks. --summary stacks/summary.csv "
       "keeps the table for a spreadsheet."},
      {"OUTPUT",
       "Each output is written to a temporary file beside it, flushed to the "
       "disk and renamed over it: an existing file is only ever replaced by a "
       "complete one. After an error, or a signal that ends the program (" +
           HandledSignalNames() +
           "), the previous file is untouched and no temporary is left; "
           "where the file system allows, the temporary has no name until it "
           "is complete, so that not even SIGKILL leaves it behind. A "
           "symbolic link is written through to its target; a new file gets "
           "the "
           "mode that the umask allows, a replaced one keeps its mode.\n\n"
           "The composite carries the reference frame's EXIF (its orientation "
           "reset), XMP and ICC profile (a WebP file takes no profile)."},
      {"ENVIRONMENT", "EDOF_LIBRARY: the edof library to load."},
      {"EXIT STATUS",
       "0 on success; 1 when the work fails (an image that cannot be read or "
       "written, not enough memory; in a batch, any stack); 2 for a usage "
       "error. Every error is one "
       "line on standard error naming the file and the cause."},
  };
  return sections;
}

// The words of `text` in lines of at most `width` characters, each after
// `indent` spaces; the first line's indent is left to the caller.
std::string Wrap(const std::string& text, size_t indent, size_t width) {
  // Extraction by >> treats any run of blanks and line breaks as one separator, so how the text is
  // broken in the source does not matter.
  std::istringstream words(text);
  std::string out, word;
  // Counts the indent as already used, although the caller writes it for the first line. With
  // indent 2 and width 79, a line has room for 77 characters of words.
  size_t column = indent;
  bool first = true;
  while (words >> word) {
    // The 1 is the space before the word. At column 70 a word of 8 ends at 79 and stays; one of 9
    // would end at 80 and moves down. A word too long for a whole line is not split but overruns
    // the width. Sizes are bytes, so text outside ASCII would wrap early.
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

// Splits at blank lines. Text without one comes back as a single paragraph, and empty text as one
// empty paragraph, so the result is never empty.
std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t end = text.find("\n\n", start);
    // For the last paragraph `end` is npos and the length is huge; substr cuts it at the end of
    // the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

// A command's own options (`scope` one command's), or the common ones
// (`scope` kGlobal), in the table's order.
std::vector<OptionRow> OptionsOf(int scope) {
  std::vector<OptionRow> out;
  for (const OptionRow& row : OptionTable()) {
    // A row may carry several scope bits. One with the kGlobal bit is listed among the common
    // options and left out of the commands' own lists, even if it has their bits too, so that the
    // general help does not repeat it. A row for both kStack and kBatch without kGlobal appears
    // under both commands.
    const bool common = (row.scope & kGlobal) != 0;
    if ((row.scope & scope) != 0 && common == (scope == kGlobal))
      out.push_back(row);
  }
  return out;
}

// The page width, and the measure from which the help column follows: help text starts after
// kFlagsWidth + 3 = 23 characters.
constexpr size_t kWidth = 79, kFlagsWidth = 20;

// Lays options out in two columns, the flags at the left and the wrapped help from column 23 on.
// Wrap gets that column as its indent, so continuation lines fall under the first.
std::string OptionLines(const std::vector<OptionRow>& options) {
  std::string out;
  for (const OptionRow& o : options) {
    std::string line = "  " + OptionFlags(o);
    // At least two spaces must part the flags from the help. "-o, --output FILE" makes a line of
    // 19 characters and is padded with 4. Flags of 19 characters make 21 and get 2. Flags of 20
    // make 22, so their help starts on the next line, at the same column.
    if (line.size() > kFlagsWidth + 1)
      line += "\n" + std::string(kFlagsWidth + 3, ' ');
    else
      line += std::string(kFlagsWidth + 3 - line.size(), ' ');
    out += line + Wrap(o.help, kFlagsWidth + 3, kWidth) + "\n";
  }
  return out;
}

// The terminal's rendering of the sections: a heading, then the paragraphs indented by two, with
// no blank line between paragraphs.
std::string TextSections() {
  std::string out;
  for (const Section& s : Sections()) {
    std::string title = s.title;
    // Starts at 1 to keep the capital: "EXIT STATUS" becomes "Exit status".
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
  // Goes character by character, so that the backslashes it adds are not escaped again: "--gap"
  // becomes "\-\-gap".
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A full stop or apostrophe that opens a line would make troff read the line as a request and
  // drop it from the page; the zero-width \& prevents that. Put in front after the loop, it
  // escapes being escaped. Just the start of `text` is looked at, so a caller passes text that has
  // no line breaks inside.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// "-o, --output FILE" as bold options and an italic value.
std::string TroffFlags(const std::string& flags) {
  std::istringstream words(flags);
  std::string out, word;
  while (words >> word) {
    if (!out.empty()) out += ' ';
    // The comma is taken off first and put back after the font is reset, so that it is set in
    // roman between two bold options.
    const bool comma = word.back() == ',';
    if (comma) word.pop_back();
    // A leading hyphen tells an option from its value. "-o, --output FILE" becomes "\fB\-o\fR,
    // \fB\-\-output\fR \fIFILE\fR".
    out += (word[0] == '-' ? "\\fB" : "\\fI") + Troff(word) + "\\fR";
    if (comma) out += ',';
  }
  return out;
}

// After .TP troff takes one line as the tag and what follows as its indented body, so the flags
// must stay on a line of their own.
std::string TroffOptions(const std::vector<OptionRow>& options) {
  std::string out;
  for (const OptionRow& o : options)
    out += ".TP\n" + TroffFlags(OptionFlags(o)) + "\n" + Troff(o.help) + "\n";
  return out;
}

std::string TroffParagraphs(const std::string& text) {
  std::string out;
  // The first paragraph follows the heading directly; .PP goes between paragraphs, so text of two
  // paragraphs gets one.
  bool first = true;
  for (const std::string& p : Paragraphs(text)) {
    if (!first) out += ".PP\n";
    out += Troff(p) + "\n";
    first = false;
  }
  return out;
}

}  // namespace

// Any name that is not in kCommands gets the general help, an unknown one as well as "". A caller
// that wants an error for an unknown command has to check for it itself.
std::string HelpText(const std::string& command) {
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    return "usage: " + std::string(c.synopsis) + "\n\n" +
           Wrap(c.summary, 0, kWidth) + "\n\noptions:\n" +
           OptionLines(OptionsOf(c.scope)) + "\ncommon options:\n" +
           OptionLines(OptionsOf(kGlobal));
  }
  // "usage: " is seven characters, and the seven spaces after each line break put the next
  // synopsis under the first. The last of them indent the closing "edof COMMAND" line.
  std::string out = "usage: ";
  for (const Command& c : kCommands)
    out += std::string(c.synopsis) + "\n       ";
  out +=
      "edof COMMAND --help | --version\n\nedof: " + std::string(kName) + ".\n";
  // The general help repeats each command's own options but lists the common ones once, after the
  // last command.
  for (const Command& c : kCommands)
    out += "\n" + std::string(c.name) + ":\n  " + Wrap(c.summary, 2, kWidth) +
           "\n" + OptionLines(OptionsOf(c.scope));
  out += "\ncommon options:\n" + OptionLines(OptionsOf(kGlobal));
  return out + TextSections();
}

std::string ManualPage() {
  // EDOF_VERSION is joined to the text around it by the compiler, so it must be a string literal.
  // The .nf request keeps the synopses one to a line until .fi turns filling on again.
  std::string out = ".TH EDOF 1 \"\" \"edof " EDOF_VERSION
                    "\" \"User Commands\"\n.SH NAME\nedof \\- " +
                    Troff(kName) + "\n.SH SYNOPSIS\n.nf\n";
  for (const Command& c : kCommands) out += Troff(c.synopsis) + "\n";
  // This literal does not pass through Troff, so its hyphens are escaped by hand.
  out += "edof COMMAND \\-\\-help | \\-\\-version\n.fi\n.SH COMMANDS\n";
  for (const Command& c : kCommands)
    out += ".SS " + std::string(c.name) + "\n" + TroffParagraphs(c.summary) +
           TroffOptions(OptionsOf(c.scope));
  out += ".SH COMMON OPTIONS\n" + TroffOptions(OptionsOf(kGlobal));
  // Goes over the same sections as TextSections, but with the titles left in capitals.
  for (const Section& s : Sections())
    out += ".SH " + std::string(s.title) + "\n" + TroffParagraphs(s.text);
  return out;
}

}  // namespace edof_cli
