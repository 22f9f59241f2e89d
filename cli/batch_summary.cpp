// SPDX-License-Identifier: Apache-2.0
#include "batch_summary.h"

#include <algorithm>
#include <cstdio>

#include "image_writer.h"

namespace edof_cli {

namespace {

// Rounds to the given decimals, so Fixed(0.04, 1) gives "0.0"; snprintf cuts the text at 63
// characters.
std::string Fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// "1.3 px", "none" (registered, no motion), "off", or "" before any result.
std::string AlignmentText(const SummaryRow& r) {
  // The empty reference is tested first, because a skipped stack also has aligned false and would
  // otherwise read "off". Motion is compared before rounding: 0.04 shows as "0.0 px", not "none".
  if (r.reference.empty()) return "";
  if (!r.aligned) return "off";
  return r.motion > 0 ? Fixed(r.motion, 1) + " px" : "none";
}

// The table names the reference by its file; the files keep its path.
std::string FileName(const std::string& path) {
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // returned.
  return path.substr(path.find_last_of('/') + 1);
}

// The cells must keep the number and order of SummaryTable's header, since the column widths are
// looked up by position. A failed row shows its error in place of the status.
std::vector<std::string> Cells(const SummaryRow& r) {
  return {r.stack,
          std::to_string(r.frames),
          FileName(r.reference),
          AlignmentText(r),
          Fixed(r.seconds, 2),
          r.output,
          r.status == "failed" ? r.error : r.status};
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string SummaryTable(const std::vector<SummaryRow>& rows) {
  const std::vector<std::string> header = {"stack",     "frames", "reference",
                                           "alignment", "time s", "output",
                                           "result"};
  std::vector<size_t> widths;
  for (const std::string& h : header) widths.push_back(h.size());
  for (const SummaryRow& r : rows) {
    const std::vector<std::string> cells = Cells(r);
    for (size_t i = 0; i < cells.size(); ++i)
      widths[i] = std::max(widths[i], cells[i].size());
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // The last column gets no padding. The subtraction cannot wrap, as widths already covers
      // these same cells: "ab" in a column of width 5 is followed by 5 spaces.
      if (i + 1 < cells.size())
        out += std::string(widths[i] - cells[i].size() + 2, ' ');
    }
    return out + "\n";
  };
  std::string out = line(header);
  for (const SummaryRow& r : rows) out += line(Cells(r));
  return out;
}

std::string SummaryFile(const std::string& path,
                        const std::vector<SummaryRow>& rows) {
  std::string out;
  if (Extension(path) == ".csv") {
    out =
        "stack,frames,reference,aligned,motion_px,seconds,output,status,"
        "error\n";
    // Motion is left empty for a stack that was not aligned, to tell it from a measured 0.000; the
    // JSON has null there.
    for (const SummaryRow& r : rows)
      out += CsvField(r.stack) + "," + std::to_string(r.frames) + "," +
             CsvField(r.reference) + "," + (r.aligned ? "yes" : "no") + "," +
             (r.aligned ? Fixed(r.motion, 3) : "") + "," + Fixed(r.seconds, 3) +
             "," + CsvField(r.output) + "," + r.status + "," +
             CsvField(r.error) + "\n";
    return out;
  }
  out = "[\n";
  // Counted by index so that the last row goes without a comma, which JSON does not allow before
  // the closing bracket. No rows give an empty array.
  for (size_t i = 0; i < rows.size(); ++i) {
    const SummaryRow& r = rows[i];
    out += "  {\"stack\": " + JsonString(r.stack) +
           ", \"frames\": " + std::to_string(r.frames) +
           ", \"reference\": " + JsonString(r.reference) +
           ", \"aligned\": " + (r.aligned ? "true" : "false") +
           ", \"motion_px\": " + (r.aligned ? Fixed(r.motion, 3) : "null") +
           ", \"seconds\": " + Fixed(r.seconds, 3) +
           ", \"output\": " + JsonString(r.output) +
           ", \"status\": " + JsonString(r.status) +
           ", \"error\": " + JsonString(r.error) + "}" +
           (i + 1 < rows.size() ? ",\n" : "\n");
  }
  return out + "]\n";
}

}  // namespace edof_cli
