// The recorded steps an attempt did not run, and the warning that names them.
#include <gtest/gtest.h>

#include "step/unrun_steps.h"

namespace tarvel {
namespace {

// Each key pairs with the flag at its index, and a false flag marks the key unrun; positions past
// the shorter list are never reported.
TEST(UnrunSteps, ComparedOverTheShorterOfTheTwoLists) {
  // k2's flag is false, so it is reported; k3 has no flag and is left out.
  EXPECT_EQ(unrun_step_keys({"k1", "k2", "k3"}, {true, false}), std::vector<std::string>{"k2"});
  EXPECT_EQ(unrun_step_keys({"k1", "k2"}, {false, false, false}), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(unrun_step_keys({"k1"}, {true}).empty());
  // A flag with no key names nothing.
  EXPECT_TRUE(unrun_step_keys({}, {false}).empty());
}

// The message gives the job, the count of unrun steps, those steps, then the recorded and ran
// lists; an empty list prints as [].
TEST(UnrunSteps, Warning) {
  EXPECT_EQ(unrun_steps_warning("j1", {"b#0"}, {"a#0", "b#0"}, {"a#0", "c#0"}),
            "job j1 has 1 recorded step(s) its code no longer runs: [b#0]. Recorded: [a#0, b#0]; "
            "this attempt ran: [a#0, c#0].");
  EXPECT_EQ(unrun_steps_warning("j", {"x", "y"}, {"x", "y"}, {}),
            "job j has 2 recorded step(s) its code no longer runs: [x, y]. Recorded: [x, y]; this "
            "attempt ran: [].");
}

}  // namespace
}  // namespace tarvel
