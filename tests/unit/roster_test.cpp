/*
 * Pins down how output names are matched and shortened, and how a MediaRoster lists outputs, opens
 * devices and keeps clocks and start times. Each roster test first calls make(), which builds the
 * roster over two fake backends, one given the live outputs and one the dormant ones. Queries take
 * a caller-owned array and a count that goes in as the capacity and comes back as the number of
 * records stored. A dormant record becomes a node through Instantiate, and later calls address
 * that node by its id. Both backends report to the same counters, so a test can see how many
 * devices are open.
 */
#include "platform/media/media_roster.h"

#include "fake_backend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(NodeNames, PatternsMatchAllPrefixesOrExactlyAndCaseSensitively)
{
    // A star is a wildcard only at the end of a pattern, where it may also stand for nothing:
    // "Speakers*" matches "Speakers", but "Sp*rs" does not. The "%s%n" row shows that a name is
    // compared as plain text.
    struct Case {
        char const* pattern;
        char const* name;
        bool matches;
    } const cases[] = {
        { "*", "Speakers", true },        { "*", "", true },
        { "Spea*", "Speakers", true },    { "Speakers*", "Speakers", true },
        { "spea*", "Speakers", false },   { "Speakers", "Speakers", true },
        { "Speaker", "Speakers", false }, { "Speakers", "speakers", false },
        { "Sp*rs", "Speakers", false },   { "%s%n", "%s%n", true },
        { "", "", true },                 { "", "Speakers", false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(node_name_matches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

TEST(NodeNames, LongNamesAreCutOnACharacterBoundary)
{
    // At most 63 bytes of text are kept, with a terminating zero after them.
    char name[NODE_NAME_LENGTH];
    copy_node_name(name, sizeof name, std::string(100, 'a'));
    EXPECT_EQ(strlen(name), 63u);
    // 62 ASCII bytes and a two-byte character: the character would be cut in
    // half, so it goes whole.
    copy_node_name(name, sizeof name, std::string(62, 'b') + "\xC3\xA9" + "tail");
    EXPECT_EQ(std::string(name), std::string(62, 'b'));
    // The opposite edge: 60 bytes and a three-byte character make exactly 63, so the character
    // stays and only the "x" is dropped.
    copy_node_name(name, sizeof name, std::string(60, 'c') + "\xE2\x82\xAC" + "x");
    EXPECT_EQ(std::string(name), std::string(60, 'c') + "\xE2\x82\xAC");
}

class RosterTest : public ::testing::Test {
protected:
    void make(std::vector<OutputEntry> live, std::vector<OutputEntry> dormant)
    {
        std::vector<std::unique_ptr<OutputBackend>> backends;
        auto live_backend = std::make_unique<FakeBackend>(true, std::move(live), counters);
        // Taken before the move below, which leaves live_backend empty.
        m_live = live_backend.get();
        backends.push_back(std::move(live_backend));
        backends.push_back(std::make_unique<FakeBackend>(false, std::move(dormant), counters));
        roster = std::make_unique<MediaRoster>(std::move(backends));
    }

    std::vector<std::string> live_names(char const* pattern, int32_t capacity = 100, MediaFormat const* input = nullptr,
                                        uint32_t kinds = KIND_BUFFER_CONSUMER)
    {
        // One spare record keeps the array non-empty for a capacity of 0 and keeps a store just
        // past the capacity inside it.
        std::vector<LiveNodeInfo> records(size_t(capacity) + 1);
        int32_t count = capacity;
        EXPECT_EQ(roster->ListLiveNodes(records.data(), &count, input, nullptr, pattern, kinds), STATUS_OK);
        EXPECT_LE(count, capacity);
        std::vector<std::string> names;
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_GT(records[size_t(i)].node.node, 0);
            names.push_back(records[size_t(i)].name);
        }
        return names;
    }

    DormantNodeInfo only_dormant(char const* pattern)
    {
        DormantNodeInfo records[4];
        int32_t count = 4;
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function
        // must return a record. After a mismatch the test is marked failed but still goes on with
        // records[0].
        EXPECT_EQ(roster->ListDormantNodes(records, &count, nullptr, nullptr, pattern, KIND_BUFFER_CONSUMER, 0),
                  STATUS_OK);
        EXPECT_EQ(count, 1);
        return records[0];
    }

    // Declared before roster and therefore destroyed after it, so a device closed while the roster
    // goes down can still update the counts.
    FakeCounters counters;
    // Owned through roster and valid only as long as it; lets a test make the live listing fail.
    FakeBackend* m_live = nullptr;
    std::unique_ptr<MediaRoster> roster;
};

TEST_F(RosterTest, LiveQueriesFilterByNameAliasKindAndFormatInOrder)
{
    // Two outputs share a name and differ only in their second string, so a query by that string
    // has to pick out one of them.
    make({ output("Speakers", "alsa_output.pci"), output("Speakers", "alsa_output.usb"),
           output("Headphones", "hp"), output("Monitor only", "mon", KIND_BUFFER_PRODUCER),
           output("Picky", "refuses-everything") },
         {});
    using Names = std::vector<std::string>;
    EXPECT_EQ(live_names("*"), (Names { "Speakers", "Speakers", "Headphones", "Picky" }));
    EXPECT_EQ(live_names("Spea*"), (Names { "Speakers", "Speakers" }));
    EXPECT_EQ(live_names("alsa_output.usb"), (Names { "Speakers" })); // the sink's own name
    EXPECT_EQ(live_names("headphones"), Names {});
    EXPECT_EQ(live_names("*", 100, nullptr, KIND_BUFFER_PRODUCER), (Names { "Monitor only" }));

    // The format filter applies only when an input format is passed: Picky was listed without one
    // and drops out for raw audio, and raw video leaves no output at all.
    MediaFormat input;
    input.type = MEDIA_RAW_AUDIO;
    input.raw_audio.frame_rate = 48000;
    input.raw_audio.channel_count = 2;
    input.raw_audio.format = AUDIO_INT;
    EXPECT_EQ(live_names("*", 100, &input), (Names { "Speakers", "Speakers", "Headphones" }));
    input.type = MEDIA_RAW_VIDEO;
    EXPECT_EQ(live_names("*", 100, &input), Names {});

    // Ids are positive and the same for the same output in every query.
    LiveNodeInfo first[8], second[8];
    int32_t n1 = 8, n2 = 8;
    roster->ListLiveNodes(first, &n1, nullptr, nullptr, "*", 0);
    roster->ListLiveNodes(second, &n2, nullptr, nullptr, "*", 0);
    ASSERT_EQ(n1, n2);
    for (int32_t i = 0; i < n1; ++i)
        EXPECT_EQ(first[i].node.node, second[i].node.node);
    // The first two outputs are both called "Speakers", so the id has to come from more than the
    // name.
    EXPECT_NE(first[0].node.node, first[1].node.node);
}

TEST_F(RosterTest, QueriesNeverStoreMoreThanTheCapacity)
{
    std::vector<OutputEntry> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(output("Sink " + std::to_string(i), "sink" + std::to_string(i)));
    make(many, many);
    EXPECT_EQ(live_names("*", 100).size(), 100u);
    // The pattern fits 61 of the 150 names (1, 10 to 19 and 100 to 149), far more than the 5
    // records offered.
    EXPECT_EQ(live_names("Sink 1*", 5).size(), 5u);

    std::vector<DormantNodeInfo> records(101);
    int32_t count = 100;
    EXPECT_EQ(roster->ListDormantNodes(records.data(), &count, nullptr, nullptr, "*", 0, 0), STATUS_OK);
    EXPECT_EQ(count, 100);
    // A capacity of 0 is a valid request that stores nothing, not an error.
    count = 0;
    EXPECT_EQ(roster->ListDormantNodes(records.data(), &count, nullptr, nullptr, "*", 0, 0), STATUS_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(RosterTest, AFailedLiveQueryPassesItsStatusOn)
{
    make({ output("Speakers", "s") }, {});
    m_live->list_status = STATUS_SERVER_FAILED;
    LiveNodeInfo records[4];
    int32_t count = 4;
    EXPECT_EQ(roster->ListLiveNodes(records, &count, nullptr, nullptr, "*", 0), STATUS_SERVER_FAILED);
    // The count is cleared on failure, so a caller that loops over it reads no stale records.
    EXPECT_EQ(count, 0);
}

TEST_F(RosterTest, DormantQueriesFilterByRequiredAndDeniedKinds)
{
    uint32_t card = KIND_BUFFER_CONSUMER | KIND_PHYSICAL_OUTPUT | KIND_TIME_SOURCE;
    make({}, { output("null"), output("hw:CARD=PCH,DEV=0", "", card), output("cap1") });
    DormantNodeInfo records[8];
    int32_t count = 8;
    roster->ListDormantNodes(records, &count, nullptr, nullptr, "*", KIND_PHYSICAL_OUTPUT, 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(records[0].name, "hw:CARD=PCH,DEV=0");
    // The call above overwrote count with 1, which would otherwise be the capacity of the next
    // query.
    count = 8;
    // The card is a buffer consumer too, but a denied kind outweighs a required one, which leaves
    // the other two in their original order.
    roster->ListDormantNodes(records, &count, nullptr, nullptr, "*", KIND_BUFFER_CONSUMER, KIND_PHYSICAL_OUTPUT);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(records[0].name, "null");
    EXPECT_STREQ(records[1].name, "cap1");
    // Add-on and flavor ids stay the same within a run.
    DormantNodeInfo again = only_dormant("cap1");
    EXPECT_EQ(again.addon, records[1].addon);
    EXPECT_EQ(again.flavor_id, records[1].flavor_id);
    EXPECT_NE(records[0].flavor_id, records[1].flavor_id);
}

TEST_F(RosterTest, InstancesAreFoundCountedAndClosedWithTheLastReference)
{
    make({ output("Speakers", "s") }, { output("cap1") });
    DormantNodeInfo info = only_dormant("cap1");
    int32_t id = -1;
    EXPECT_EQ(roster->FindInstances(info.addon, info.flavor_id, &id, nullptr), STATUS_NAME_NOT_FOUND);

    MediaNodeRef made;
    ASSERT_EQ(roster->Instantiate(info, &made, 0), STATUS_OK);
    EXPECT_GT(made.node, 0);
    EXPECT_EQ(counters.devices_open, 1);
    EXPECT_EQ(roster->FindInstances(info.addon, info.flavor_id, &id, nullptr), STATUS_OK);
    EXPECT_EQ(id, made.node);
    // An instance is found through its flavor, not among the live outputs.
    EXPECT_EQ(live_names("cap1"), std::vector<std::string> {});

    MediaNodeRef again;
    // Looking a node up by id takes a reference of its own. The node now has two, so the drop
    // below leaves the device open.
    ASSERT_EQ(roster->NodeById(id, &again), STATUS_OK);
    EXPECT_EQ(again.node, made.node);
    EXPECT_EQ(roster->DropNode(again), STATUS_OK);
    EXPECT_EQ(counters.devices_open, 1);

    // Whoever plays to the node holds the device past the last drop.
    std::shared_ptr<OutputDevice> device;
    std::string name;
    bigtime_t start = -1;
    ASSERT_EQ(roster->AcquireDevice(made.node, device, name, start), STATUS_OK);
    EXPECT_EQ(name, "cap1");
    // No start has been scheduled for this node, which reads as 0.
    EXPECT_EQ(start, 0);
    // The last node reference goes here: the instance can no longer be found, yet the device stays
    // open until the shared pointer is reset.
    EXPECT_EQ(roster->DropNode(made), STATUS_OK);
    EXPECT_EQ(roster->FindInstances(info.addon, info.flavor_id, &id, nullptr), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(counters.devices_open, 1);
    device.reset();
    EXPECT_EQ(counters.devices_open, 0);
    EXPECT_LT(roster->NodeById(made.node, &again), 0);
}

TEST_F(RosterTest, InstantiateFailsWithTheDevicesStatus)
{
    make({}, { output("busy") });
    DormantNodeInfo info = only_dormant("busy");
    MediaNodeRef made;
    // The negative errno from opening the device reaches the caller unchanged, and the reference
    // is left without a valid id.
    EXPECT_EQ(roster->Instantiate(info, &made, 0), -EBUSY);
    EXPECT_LE(made.node, 0);
    // Moves the id past the only flavor there is, to tell an unknown flavor from a device that
    // will not open.
    info.flavor_id += 100;
    EXPECT_EQ(roster->Instantiate(info, &made, 0), STATUS_NAME_NOT_FOUND);
}

TEST_F(RosterTest, NodesUseTheSystemClockUnlessGivenTheirOwn)
{
    uint32_t card = KIND_BUFFER_CONSUMER | KIND_PHYSICAL_OUTPUT | KIND_TIME_SOURCE;
    make({}, { output("plugin"), output("card", "", card) });
    MediaNodeRef plugin, device_node;
    ASSERT_EQ(roster->Instantiate(only_dormant("plugin"), &plugin, 0), STATUS_OK);
    ASSERT_EQ(roster->Instantiate(only_dormant("card"), &device_node, 0), STATUS_OK);

    // The caller gets a counted reference and must give it back with ReleaseRef once done.
    TimeSource* system = roster->TimeSourceOf(plugin);
    ASSERT_NE(system, nullptr);
    bigtime_t now = system_time();
    EXPECT_NEAR(double(system->PerformanceNow()), double(now), 1e6);
    system->ReleaseRef();

    // A node without a clock of its own cannot be its own time source.
    EXPECT_LT(roster->AssignTimeSource(plugin.node, plugin.node), 0);
    EXPECT_EQ(roster->AssignTimeSource(device_node.node, device_node.node), STATUS_OK);
    TimeSource* own = roster->TimeSourceOf(device_node);
    ASSERT_NE(own, nullptr);
    // Times are in microseconds; the tolerance of 0.1 s covers the delay between the two clock
    // reads.
    EXPECT_NEAR(double(own->PerformanceNow() - system_time()), 1e6, 1e5); // the clock runs 1 s ahead

    // A start scheduled in the node's performance time is kept in real time.
    bigtime_t start = own->ToPerformanceTime(now + 40000);
    EXPECT_EQ(roster->ScheduleNodeStart(device_node, start), STATUS_OK);
    own->ReleaseRef();
    std::shared_ptr<OutputDevice> device;
    std::string name;
    bigtime_t real_start = 0;
    ASSERT_EQ(roster->AcquireDevice(device_node.node, device, name, real_start), STATUS_OK);
    EXPECT_EQ(real_start, now + 40000);
}
