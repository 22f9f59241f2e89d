// SPDX-License-Identifier: Apache-2.0
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "help.h"
#include "memory_size.h"
#include "messages.h"
#include "option_table.h"

namespace edof_cli {

namespace {

// The options that `scope` takes, as getopt_long's table and its string of
// letters ("+:hq"; `prefix` first).
struct GetoptTables {
  // getopt_long finds the end of this list by its all-null last row, which TablesFor adds.
  std::vector<option> longs;
  std::string letters;
};

// Rows are taken in table order, and the first row with a given id wins. A scope of two bits, such
// as kStack | kBatch, can match two rows with one id. The second would give getopt_long the same
// letter twice.
GetoptTables TablesFor(int scope, const char* prefix) {
  GetoptTables out;
  out.letters = prefix;
  std::vector<int> taken;  // a batch takes -o of its own, not the stack's
  for (const OptionRow& row : OptionTable()) {
    if ((row.scope & scope) == 0 ||
        std::find(taken.begin(), taken.end(), row.id) != taken.end())
      continue;
    taken.push_back(row.id);
    const int argument = row.value ? required_argument : no_argument;
    // The null flag makes getopt_long return row.id itself. The letter string below is built from
    // the same id, so `-o` and its long form reach the same case of the switch.
    out.longs.push_back({row.name, argument, nullptr, row.id});
    if (HasLetter(row))
      out.letters +=
          std::string(1, static_cast<char>(row.id)) + (row.value ? ":" : "");
  }
  out.longs.push_back({nullptr, 0, nullptr, 0});
  return out;
}

int UsageError(const std::string& message) {
  Say(message);
  return 2;
}

// The whole text must be one decimal number from `low` to `high`, both of which must fit an int
// for the cast. On failure `*value` keeps what it held.
bool ParseInteger(const char* text, long low, long high, int* value) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an error left from
  // an earlier call would refuse a good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // An empty text leaves `end` at its start, and "12x" leaves it on the x. Both are refused, as is
  // a number too large for a long.
  if (end == text || *end != '\0' || errno != 0 || v < low || v > high)
    return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseOddSize(const char* text, int* value) {
  int v;
  // "13" passes (13 % 2 is 1) and "12" fails. The lower bound of 1 keeps zero and negative sizes
  // out before the parity test.
  if (!ParseInteger(text, 1, 255, &v) || v % 2 == 0) return false;
  *value = v;
  return true;
}

// The option that getopt_long just refused, as the user wrote it.
std::string RefusedOption(char** argv) {
  if (optopt != 0) return std::string("-") + static_cast<char>(optopt);
  std::string text = argv[optind - 1];
  // A value attached to the name is cut off: "--window=5" becomes "--window", the form that
  // CommandTaking compares with the table.
  const size_t equals = text.find('=');
  return equals == std::string::npos ? text : text.substr(0, equals);
}

// The command that takes option `text` ("--window", "-o"), if one does.
const char* CommandTaking(const std::string& text) {
  // The first row that matches and is not global decides. If several commands share it, the one
  // named is the first in the order stack, map, batch, fuse.
  for (const OptionRow& row : OptionTable()) {
    const bool named = text == std::string("--") + row.name ||
                       (HasLetter(row) && text.size() == 2 &&
                        text[1] == static_cast<char>(row.id));
    if (named && (row.scope & kGlobal) == 0)
      return (row.scope & kStack)   ? "stack"
             : (row.scope & kMap)   ? "map"
             : (row.scope & kBatch) ? "batch"
             : (row.scope & kFuse)  ? "fuse"
                                    : nullptr;
  }
  return nullptr;
}

// Said when no argument names a command: `edof -o x.png a.png` is a stack
// without its command, not a misplaced option.
int NoCommand() {
  return UsageError(
      "no command given: edof stack ... or edof map ... (see edof --help)");
}

bool NamesACommand(int argc, char** argv) {
  // Every argument is looked at, because the scan stopped at the refused option and the command
  // may come much later. In `edof -o x.png stack a.png` it is the fourth word.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "stack") == 0 ||
        std::strcmp(argv[i], "map") == 0 ||
        std::strcmp(argv[i], "batch") == 0 ||
        std::strcmp(argv[i], "fuse") == 0 ||
        std::strcmp(argv[i], "review") == 0 ||
        std::strcmp(argv[i], "help") == 0)
      return true;
  return false;
}

// Global options, up to the command.
int ParseGlobal(int argc, char** argv, Options* o) {
  // "+" stops the scan at the first argument that is no option and leaves optind on it, which is
  // where ParseOptions looks for the command. ":" makes a missing value come back as ':' and not
  // as '?'.
  const GetoptTables tables = TablesFor(kGlobal, "+:");
  // Zero makes glibc's getopt start afresh, with its hidden state reset too. The scanner is global
  // and ParseCommand runs it again over another array, so each pass has to do this.
  optind = 0;
  // getopt prints nothing itself; the one line that the user sees comes from UsageError.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, tables.letters.c_str(),
                               tables.longs.data(), nullptr)) != -1;) {
    switch (c) {
      case kHelp:
        std::fputs(HelpText("").c_str(), stdout);
        return 0;
      case kVersion:
        // Only noted here: the scan goes on, so an unknown option after --version is still a usage
        // error.
        o->version = true;
        break;
      case kQuiet:
        o->quiet = true;
        break;
      case kLibrary:
        o->library = optarg;
        break;
      case ':':
        return UsageError(RefusedOption(argv) + " needs a value");
      default: {
        const std::string refused = RefusedOption(argv);
        const char* command = CommandTaking(refused);
        // Without a command anywhere, advice to move the option after it would make no sense, so
        // this case is tested first.
        if (command != nullptr && !NamesACommand(argc, argv))
          return NoCommand();
        if (command != nullptr)
          return UsageError(refused + " is an option of edof " + command +
                            ": put it after the command");
        return UsageError("unknown option " + refused + " (see edof --help)");
      }
    }
  }
  return -1;
}

// Here argv[0] is the command's own name, which getopt_long skips as it would a program's name.
// The letters have no "+", so options may also follow the inputs, as in `edof stack a.png -o
// x.png`. Values are checked as they are met, and rules that join several options wait until the
// loop is over.
int ParseCommand(int argc, char** argv, int scope, Options* o) {
  const GetoptTables tables = TablesFor(scope, ":");
  const std::string see = " (see edof " + o->command + " --help)";
  // These record that an option was given, which its value cannot show: `--align similarity`
  // leaves o->align just as it is by default.
  bool quality = false, compression = false;
  bool align = false, no_align = false;
  optind = 0;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, tables.letters.c_str(),
                               tables.longs.data(), nullptr)) != -1;) {
    switch (c) {
      case kHelp:
        std::fputs(HelpText(o->command).c_str(), stdout);
        return 0;
      case kVersion:
        o->version = true;
        break;
      case kQuiet:
        o->quiet = true;
        break;
      case kLibrary:
        o->library = optarg;
        break;
      case kOutput:
        o->output = optarg;
        break;
      case kDepth:
        o->depth = optarg;
        break;
      case kDepthColor:
        o->depth_color = optarg;
        break;
      case kWindow:
        if (!ParseOddSize(optarg, &o->window))
          return UsageError("--window needs an odd size from 1 to 255");
        break;
      case kConsistency:
        if (!ParseOddSize(optarg, &o->consistency))
          return UsageError("--consistency needs an odd size from 1 to 255");
        break;
      case kThreads:
        if (!ParseInteger(optarg, 0, 1024, &o->threads))
          return UsageError(
              "--threads needs a number from 0 (one per core) to 1024");
        break;
      case kQuality:
        if (!ParseInteger(optarg, 1, 100, &o->encoding.quality))
          return UsageError("--quality needs a number from 1 to 100");
        quality = true;
        break;
      case kCompression: {
        const std::string kind = optarg;
        if (kind == "none")
          o->encoding.tiff_compression = kTiffNone;
        else if (kind == "lzw")
          o->encoding.tiff_compression = kTiffLzw;
        else if (kind == "deflate")
          o->encoding.tiff_compression = kTiffDeflate;
        else
          return UsageError("--compression needs none, lzw or deflate");
        compression = true;
        break;
      }
      case kAlign: {
        const std::string model = optarg;
        if (model == "similarity")
          o->align = EDOF_ALIGN_SIMILARITY;
        else if (model == "affine")
          o->align = EDOF_ALIGN_AFFINE;
        else
          return UsageError("--align needs similarity or affine");
        align = true;
        break;
      }
      case kNoAlign:
        o->align = EDOF_ALIGN_NONE;
        no_align = true;
        break;
      case kReference:
        // Frames count from 0, hence the highest is one below the maximum. A typed -1 is refused,
        // so that value in o->reference still means that no frame was asked for.
        if (!ParseInteger(optarg, 0, EDOF_STACK_MAX_FRAMES - 1, &o->reference))
          return UsageError("--reference needs a frame number from 0");
        break;
      case kNoMatch:
        o->match = false;
        break;
      case kTransforms:
        o->transforms = optarg;
        break;
      case kCrop:
        o->crop = true;
        break;
      case kAllowDamaged:
        o->allow_damaged = true;
        break;
      case kStrictAlign:
        o->strict_align = true;
        break;
      case kLinearLight:
        o->linear_light = true;
        break;
      case kMemoryLimit:
        if (!ParseMemorySize(optarg, &o->memory_limit))
          return UsageError(
              "--memory-limit needs an amount: MiB, or with a unit (512M, "
              "2G), 0 for none");
        break;
      case kRawWhiteBalance: {
        const std::string kind = optarg;
        if (kind == "camera")
          o->raw_white_balance = RawWhiteBalance::kCamera;
        else if (kind == "daylight")
          o->raw_white_balance = RawWhiteBalance::kDaylight;
        else if (kind == "auto")
          o->raw_white_balance = RawWhiteBalance::kAuto;
        else
          return UsageError("--raw-wb needs camera, daylight or auto");
        break;
      }
      case kRawOutput: {
        const std::string kind = optarg;
        if (kind == "srgb")
          o->raw_output = RawOutput::kSrgb;
        else if (kind == "linear")
          o->raw_output = RawOutput::kLinear;
        else
          return UsageError("--raw-output needs srgb or linear");
        break;
      }
      case kGap: {
        char* end = nullptr;
        o->gap = std::strtod(optarg, &end);
        // The range test is negated so that "nan", which strtod accepts, fails as well: each
        // comparison with it is false. "1e999" becomes infinity and fails the upper bound.
        if (end == optarg || *end != '\0' || !(o->gap >= 0 && o->gap <= 1e6))
          return UsageError(
              "--gap needs seconds from 0 (no split by time) to 1000000");
        break;
      }
      case kSummary:
        o->summary = optarg;
        break;
      case kOverwrite:
        o->overwrite = true;
        break;
      case kIndex:
        o->index = optarg;
        break;
      case ':':
        return UsageError(RefusedOption(argv) + " needs a value");
      default: {
        const std::string refused = RefusedOption(argv);
        // An option that some command takes gets a different message from a misspelt one, so the
        // user knows whether to change the command or the spelling.
        if (CommandTaking(refused) != nullptr)
          return UsageError(refused + " does not apply to edof " + o->command +
                            see);
        return UsageError("unknown option " + refused + see);
      }
    }
  }
  // getopt_long has by now moved the operands behind the options, in the order given: `stack a.png
  // -o x.png b.png` yields a.png, b.png. Names after "--" arrive here too, even if they start with
  // a dash.
  for (int i = optind; i < argc; ++i) o->inputs.push_back(argv[i]);
  // `edof stack --version`, as `edof --version`: the rest need not be there.
  if (o->version) return -1;

  // Tested after the loop, so the order of the two does not matter; inside it, the later would
  // silently win.
  if (align && no_align)
    return UsageError("--align and --no-align contradict each other: give one");
  const bool batch = o->command == "batch";
  if (o->output.empty())
    return UsageError(o->command +
                      (batch ? " needs -o FOLDER" : " needs -o FILE") + see);
  if (batch &&
      !(o->depth.empty() && o->depth_color.empty() && o->transforms.empty()))
    return UsageError(
        "batch writes composites only: --depth and --transforms "
        "are edof stack's");
  if (batch && !o->summary.empty() && Extension(o->summary) != ".csv" &&
      Extension(o->summary) != ".json")
    return UsageError("--summary needs a .csv or .json file");
  if (quality && !TakesQuality(o->output) && !TakesQuality(o->depth_color))
    return UsageError("--quality applies to JPEG and WebP outputs only");
  // A batch is exempt because its -o names a folder, whose name tells nothing of the format. For
  // the others one TIFF among the outputs is enough.
  if (compression && !batch && !TakesCompression(o->output) &&
      !TakesCompression(o->depth) && !TakesCompression(o->depth_color))
    return UsageError("--compression applies to TIFF outputs only");
  if (o->command == "map") {
    if (o->inputs.size() != 1)
      return UsageError("map takes exactly one image, got " +
                        std::to_string(o->inputs.size()));
    const std::string ext = Extension(o->output);
    if (ext != ".tif" && ext != ".tiff" && ext != ".png")
      return UsageError(o->output +
                        ": the map is written as .tif, .tiff or .png");
  }
  if (o->command == "stack" && o->inputs.empty())
    return UsageError("stack needs at least one frame, got 0");
  if (batch && o->inputs.empty())
    return UsageError("batch needs at least one folder of frames" + see);
  // review is parsed with the stack's options, where --depth and --transforms may be left out and
  // --crop is allowed, so its stricter needs are enforced here.
  if (o->command == "review" &&
      (o->depth.empty() || o->transforms.empty() || o->crop))
    return UsageError(
        "review needs --depth FILE and --transforms FILE (where the edited "
        "index and the registration go, for edof fuse), and no --crop" +
        see);
  if (o->command == "review" && o->inputs.empty())
    return UsageError("review needs the stack's frames, got none");
  if (o->command == "fuse" && o->index.empty())
    return UsageError("fuse needs --index FILE" + see);
  if (o->command == "fuse" && o->inputs.empty())
    return UsageError("fuse needs the stack's frames, got none");
  return -1;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options* o) {
  // 0 is a finished run too (help was printed), so the test is for any status from 0 up; only -1
  // goes on.
  if (const int status = ParseGlobal(argc, argv, o); status >= 0) return status;
  // Comes before the search for a command, since `edof --version` has none.
  if (o->version) return -1;
  if (optind >= argc) return NoCommand();
  o->command = argv[optind];
  if (o->command == "help") {
    // Without a topic the empty string asks for the general help, the same text that `edof --help`
    // prints.
    const std::string topic = optind + 1 < argc ? argv[optind + 1] : "";
    if (topic != "" && topic != "stack" && topic != "map" && topic != "batch" &&
        topic != "fuse" && topic != "review")
      return UsageError("no help on " + topic + " (see edof --help)");
    std::fputs(HelpText(topic).c_str(), stdout);
    return 0;
  }
  // A command known here must also be listed in NamesACommand, or an option put before it is
  // answered with "no command given". batch and review add their own bit to the stack's and so
  // take its options as well.
  const int scope = o->command == "stack"    ? kStack
                    : o->command == "map"    ? kMap
                    : o->command == "batch"  ? kStack | kBatch
                    : o->command == "fuse"   ? kFuse
                    : o->command == "review" ? kStack | kReview
                                             : 0;
  if (scope == 0)
    return UsageError("unknown command " + o->command + " (see edof --help)");
  // The array is shifted so that the command comes first: for `edof -q stack a.png` optind is 2,
  // and ParseCommand gets 2 arguments, "stack" and "a.png".
  return ParseCommand(argc - optind, argv + optind, scope, o);
}

}  // namespace edof_cli
