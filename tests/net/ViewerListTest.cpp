// The one grammar of viewer lists, as each of its readers takes it: the bridge's
// "AllowedViewers" (the settings file, the policy value and the machine value all go
// through CViewerAccess) and the package's VIEWERS (vtsetup's check before the firewall
// rule is made from it). One table: what a text means to each.
#include "net/ViewerAccess.h"
#include "net/ViewerList.h"

#include "VtSetup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

unsigned long Ip(const char* text)
{
    unsigned long address = 0;
    EXPECT_TRUE(ParseIPv4(text, &address)) << text;
    return address;
}

using F = ViewerListFault;

struct Case {
    const char* text;
    // The bridge: its fault, then an address it lets in and one it refuses (null: none).
    F bridge;
    const char* inside;
    const char* outside;
    // The firewall's remote addresses made from it; null: the package refuses it.
    const char* firewall;
};

TEST(ViewerListGrammar, EveryReaderTakesEachTextTheSameWay)
{
    const Case cases[] = {
        {"192.0.2.7", F::NONE, "192.0.2.7", "192.0.2.8", "192.0.2.7"},
        {"10.1.0.0/16", F::NONE, "10.1.255.255", "10.2.0.0", "10.1.0.0/16"},
        {"10.1.2.3/16", F::NONE, "10.1.0.1", "10.0.255.255", "10.1.2.3/16"},  // host bits ignored
        {"0.0.0.0/0", F::NONE, "203.0.113.9", nullptr, "0.0.0.0/0"},
        {"255.255.255.255/32", F::NONE, "255.255.255.255", "255.255.255.254", "255.255.255.255/32"},
        {"10.0.0.0/255.0.0.0", F::NONE, "10.200.0.1", "11.0.0.0", "10.0.0.0/255.0.0.0"},
        {"10.1.2.0/255.255.255.128", F::NONE, "10.1.2.127", "10.1.2.128", "10.1.2.0/255.255.255.128"},
        {"192.0.2.10-192.0.2.20", F::NONE, "192.0.2.20", "192.0.2.21", "192.0.2.10-192.0.2.20"},
        {"192.0.2.10-192.0.2.10", F::NONE, "192.0.2.10", "192.0.2.9", "192.0.2.10-192.0.2.10"},
        // The guide's own example of VIEWERS (access.htm): the bridge reads it too.
        {"10.20.0.0/16, 192.0.2.1-192.0.2.99", F::NONE, "192.0.2.50", "192.0.2.100",
         "10.20.0.0/16,192.0.2.1-192.0.2.99"},
        {" 10.1.0.0 / 16 ,\t192.0.2.7 - 192.0.2.9 ", F::NONE, "192.0.2.8", "192.0.2.10",
         "10.1.0.0/16,192.0.2.7-192.0.2.9"},
        // Empty: every address to the bridge; the firewall rule needs a scope.
        {"", F::NONE, "203.0.113.9", nullptr, nullptr},
        {" \t ", F::NONE, "203.0.113.9", nullptr, nullptr},
        // The firewall's own words.
        {"LocalSubnet", F::FIREWALL_ONLY, nullptr, "127.0.0.1", "LocalSubnet"},
        {"localsubnet", F::FIREWALL_ONLY, nullptr, "127.0.0.1", "localsubnet"},
        {"*", F::FIREWALL_ONLY, nullptr, "127.0.0.1", "*"},
        {"10.1.0.0/16, LocalSubnet", F::FIREWALL_ONLY, nullptr, "10.1.0.1", "10.1.0.0/16,LocalSubnet"},
        // Leading zeros, everywhere.
        {"010.1.1.1", F::MALFORMED, nullptr, "10.1.1.1", nullptr},
        {"10.1.0.0/08", F::MALFORMED, nullptr, "10.1.0.1", nullptr},
        {"10.0.0.0/255.000.0.0", F::MALFORMED, nullptr, "10.0.0.1", nullptr},
        {"192.0.2.1-192.0.2.099", F::MALFORMED, nullptr, "192.0.2.1", nullptr},
        // Not an address, bits, a mask or a range.
        {"10.1.0", F::MALFORMED, nullptr, "10.1.0.0", nullptr},
        {"10.1.0.256", F::MALFORMED, nullptr, "10.1.0.1", nullptr},
        {"10.1.0.1.5", F::MALFORMED, nullptr, "10.1.0.1", nullptr},
        {"1000.1.0.1", F::MALFORMED, nullptr, "127.0.0.1", nullptr},
        {"10.1.0.0/33", F::MALFORMED, nullptr, "10.1.0.1", nullptr},
        {"10.1.0.0/", F::MALFORMED, nullptr, "10.1.0.1", nullptr},
        {"10.1.0.0/255.0.255.0", F::MALFORMED, nullptr, "10.1.0.1", nullptr},  // not a mask
        {"192.0.2.99-192.0.2.1", F::MALFORMED, nullptr, "192.0.2.50", nullptr},  // backwards
        {"192.0.2.1-", F::MALFORMED, nullptr, "192.0.2.1", nullptr},
        {"10.1 .0.1", F::MALFORMED, nullptr, "10.1.0.1", nullptr},
        {"10.1.0.0/16 192.0.2.7", F::MALFORMED, nullptr, "192.0.2.7", nullptr},  // comma forgotten
        {"10.1.0.0/16; 192.0.2.7", F::MALFORMED, nullptr, "10.1.0.1", nullptr},
        {"everyone", F::MALFORMED, nullptr, "127.0.0.1", nullptr},
        {"fe80::1", F::MALFORMED, nullptr, "127.0.0.1", nullptr},
        // Empty items.
        {"10.1.0.0/16,", F::EMPTY_ITEM, nullptr, "10.1.0.1", nullptr},
        {",10.1.0.0/16", F::EMPTY_ITEM, nullptr, "10.1.0.1", nullptr},
        {"10.1.0.0/16,,192.0.2.7", F::EMPTY_ITEM, nullptr, "192.0.2.7", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");

        CViewerAccess access;
        std::string bad = "untouched";
        const bool good = access.Parse(c.text, &bad);
        EXPECT_EQ(access.Fault(), c.bridge);
        EXPECT_EQ(good, c.bridge == F::NONE) << bad;
        if (c.inside)
            EXPECT_TRUE(access.Allows(Ip(c.inside))) << c.inside;
        if (c.outside)
            EXPECT_FALSE(access.Allows(Ip(c.outside))) << c.outside;
        if (!good) {
            EXPECT_TRUE(access.AllowsNobody());
            EXPECT_NE(bad, "untouched");
        }

        std::string normalised = "untouched", problem;
        const bool firewall = vtsetup::CheckViewers(c.text, &normalised, &problem);
        if (c.firewall) {
            EXPECT_TRUE(firewall) << problem;
            EXPECT_EQ(normalised, c.firewall);
        } else {
            EXPECT_FALSE(firewall) << "accepted as " << normalised;
            EXPECT_EQ(normalised, "untouched");
            EXPECT_NE(problem, "");
        }
    }
}

// What the log and the set-up notes say of each fault, for a person to act on.
TEST(ViewerListGrammar, EachFaultIsSaidInWordsThatNameTheItem)
{
    const struct {
        const char* text;
        ViewerListUse use;
        const char* said;
    } cases[] = {
        {"10.1.0", ViewerListUse::BRIDGE, "\"10.1.0\" is no address, range or mask"},
        {"LocalSubnet", ViewerListUse::BRIDGE,
         "\"LocalSubnet\" is a word of the firewall's list (VIEWERS) only"},
        {"10.1.0.0/16,,1.2.3.4", ViewerListUse::FIREWALL, "an empty item"},
        {"", ViewerListUse::FIREWALL, "the list is empty"},
    };
    for (const auto& c : cases) {
        ViewerList list;
        EXPECT_FALSE(ParseViewerList(c.text, c.use, &list)) << c.text;
        EXPECT_EQ(DescribeViewerListFault(list), c.said);
    }
}

}  // namespace
