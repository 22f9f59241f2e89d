// SPDX-License-Identifier: Apache-2.0
// A small JSON reader for the files the program writes itself (the
// registration): objects, arrays, numbers, strings, true, false and null.
#ifndef EDOF_CLI_JSON_VALUE_H_
#define EDOF_CLI_JSON_VALUE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace edof_cli {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;  // as strtod reads it: %.17g text comes back exactly
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member `name` of an object, or null if there is none.
  const JsonValue* Member(const std::string& name) const;
};

// Parses `text` whole into *value; false with `error` saying where and why
// ("line 3: expected ':'").
bool ParseJson(const std::string& text, JsonValue* value, std::string* error);

}  // namespace edof_cli

#endif  // EDOF_CLI_JSON_VALUE_H_
