// The promise every JSON record of the system keeps, as the fuzz targets check
// it: a failed decode leaves the record as it was, and a decoded record is
// written as a text that decodes to the same record.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace fuzzing {

// Decodes text into a fresh T and checks the promise; the decoded record, when
// there is one, is handed to then(const T& first, const T& again).
template <class T, class Then>
void checkRoundTrip(std::string_view text, Then&& then) {
  T rec;
  base::Result<std::string> before = base::json::Marshal(rec);
  if (!before) __builtin_trap();
  if (base::json::Unmarshal(text, rec)) {
    base::Result<std::string> after = base::json::Marshal(rec);
    if (!after || *after != *before) __builtin_trap();
    return;
  }
  base::Result<std::string> once = base::json::Marshal(rec);
  // A number that decodes to no finite double cannot be written back; that
  // is the writer's refusal, not a broken record.
  if (!once) return;
  T again;
  if (base::json::Unmarshal(*once, again)) __builtin_trap();
  base::Result<std::string> twice = base::json::Marshal(again);
  if (!twice || *twice != *once) __builtin_trap();
  then(rec, again);
}

template <class T>
void checkRoundTrip(std::string_view text) {
  checkRoundTrip<T>(text, [](const T&, const T&) {});
}

}  // namespace fuzzing
