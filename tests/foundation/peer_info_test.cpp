// The peer-information set.

#include "core/foundation/peer_info.hpp"

#include <gtest/gtest.h>

using namespace quor;

TEST(PeerInfoSet, RendersPairsInOrderWithDuplicates)
{
    PeerInfo::Set::Ptr set(new PeerInfo::Set());
    EXPECT_EQ(set->to_string(), "");
    set->append("A", "1");
    set->append("B", "2");
    set->append("A", "3");
    EXPECT_EQ(set->to_string(), "A=1\nB=2\nA=3\n");
    EXPECT_EQ((*set)[1].to_string(), "B=2");
}

TEST(PeerInfoSet, AppendingForeignSetsIncludingItself)
{
    PeerInfo::Set a;
    a.append("A", "1");
    a.append("B", "2");
    a.append_foreign_set_ptr(nullptr);
    EXPECT_EQ(a.size(), 2u);
    a.append_foreign_set_ptr(&a);
    EXPECT_EQ(a.to_string(), "A=1\nB=2\nA=1\nB=2\n");
    PeerInfo::Set::Ptr p(new PeerInfo::Set(a));
    EXPECT_EQ(p->use_count(), 1);
    EXPECT_EQ(p->size(), 4u);
}
