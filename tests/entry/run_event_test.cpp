#include "entry/run_event.h"

#include <gtest/gtest.h>

namespace carryover {
namespace {

// The worst part decides the kind: at risk over a copy set aside over state carried; only a run
// in which both parts found nothing had nothing to do.
TEST(RunEventTest, KindOfAModeRunFollowsItsWorstPart) {
    const Outcome saved = Done(L"saved");
    const Outcome none = NothingThere(L"nothing");
    const Outcome aside = CarriedWithCopyAside(L"aside");
    const Outcome lost = AtRisk(L"lost");
    const Outcome warned = Warned(L"warned");
    struct Case {
        bool backup;
        Outcome folder, date;
        RunKind kind;
    } cases[] = {
        {true, saved, saved, kSaved},
        {false, saved, saved, kRestored},
        {true, none, saved, kSaved},
        {false, saved, none, kRestored},
        {true, warned, saved, kSaved},
        {true, none, none, kNothingToDo},
        {false, none, none, kNothingToDo},
        {true, aside, saved, kCarriedWithCopyAside},
        {false, none, aside, kCarriedWithCopyAside},
        {true, aside, lost, kLeftAtRisk},
        {false, lost, none, kLeftAtRisk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KindOf(c.backup, c.folder, c.date), c.kind)
            << "backup " << c.backup << ", folder " << c.folder.level << ", date " << c.date.level;
}

} // namespace
} // namespace carryover
