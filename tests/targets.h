// SPDX-License-Identifier: Apache-2.0
// Runs a test body once for each SIMD target that the library was compiled
// for and this CPU supports, with dispatch restricted to that target.
#ifndef EDOF_TESTS_TARGETS_H_
#define EDOF_TESTS_TARGETS_H_

#include <gtest/gtest.h>
#include <hwy/targets.h>

template <class Body>
void ForEachTarget(const Body& body) {
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

#endif  // EDOF_TESTS_TARGETS_H_
