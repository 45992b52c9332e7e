// What every fuzz target does with a parse result: enforce the properties of
// tests/support/record_checks.h and stop the run (a finding) when one breaks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/record_checks.h"

namespace kestrovan::fuzz {

// Aborts with the broken property named, so libFuzzer saves the input.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Checks one result; `fresh` is the same line parsed into a new record, which
// must read exactly as the reused one (no state carried between lines).
inline void CheckResult(const Status& st, const model::AccessRecord& reused, const Status& freshSt,
                        const model::AccessRecord& fresh, testing::ParsedBy by) {
  const std::string problem = testing::RecordProblem(st, reused, by);
  Require(problem.empty(), problem.c_str());
  Require(st.has_value() == freshSt.has_value(), "fresh and reused records disagree on success");
  if (!st) {
    Require(st.error().message == freshSt.error().message, "fresh and reused records: other error");
    Require(st.error().kind == freshSt.error().kind, "fresh and reused records: other error kind");
  } else {
    Require(testing::SameRecord(reused, fresh), "fresh and reused records differ");
  }
}

}  // namespace kestrovan::fuzz
