// The contract between the run and its sink, which every output relies on
// (and the sums and series to come): inputs taken up in list order, every
// composite looked at once before Begin and put once after it, from any
// worker and in any order, a refused admission counted and never put, End
// once after the last Put, and every outcome counted once in the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "batch/run/run.h"
#include "batch_kit.h"

namespace {

using batchkit::Composite;
using batchkit::InputName;

class Recorder : public batch::Sink {
public:
    explicit Recorder(bool looks_first) : looks_first_(looks_first) {}

    bool LooksFirst() const override { return looks_first_; }
    void Look(const batch::Composite& c, const batch::Leaf& leaf) override {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(begun_) << "looked at after Begin: " << leaf.name.label;
        ++looked_[Key(c, leaf)];
    }
    batch::Outcome Begin(const std::vector<std::string>& inputs, const batch::Tell&) override {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(begun_);
        begun_ = true;
        inputs_ = inputs.size();
        return batch::Outcome::Nothing();
    }
    void Taking(size_t input) override {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(begun_);
        taken_.push_back(input);
    }
    bool Admit(batch::Leaf& leaf, batch::Outcome& outcome) override {
        // Every composite of 10:03 is up to date, say.
        if (leaf.name.name.find("1408031003") == std::string::npos) {
            leaf.target = "target of " + leaf.name.label;
            return true;
        }
        outcome = {batch::Outcome::UpToDate, "", "", ""};
        return false;
    }
    batch::Outcome Put(const batch::Composite& c, const batch::Leaf& leaf, const std::atomic<int>&) override {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(begun_);
        EXPECT_FALSE(ended_);
        EXPECT_EQ(leaf.target, "target of " + leaf.name.label);
        ++put_[Key(c, leaf)];
        // Those of 10:05 fail, to be counted as failures.
        if (c.header.minute == 5) return {batch::Outcome::Failed, "no room", "", ""};
        return {};
    }
    batch::Outcome End(const std::atomic<int>& stop) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(stop.load(), 0);
        EXPECT_FALSE(ended_);
        ended_ = true;
        return batch::Outcome::Nothing();
    }

    static std::string Key(const batch::Composite& c, const batch::Leaf& leaf) {
        return leaf.name.label + "@" + std::to_string(leaf.input) + "." + std::to_string(leaf.ordinal) + " " +
               batch::IsoTime(c.header);
    }

    bool looks_first_;
    std::mutex mutex_;
    bool begun_ = false, ended_ = false;
    size_t inputs_ = 0;
    std::vector<size_t> taken_;
    std::map<std::string, int> looked_, put_;
};

class BatchSink : public ::testing::TestWithParam<bool> {};

TEST_P(BatchSink, EveryCompositeIsPutOnceAndEveryOutcomeCountedOnce) {
    testkit::TempDir root;
    // Two archives of members in shuffled order, loose files, and inputs
    // that are no composite or a broken one.
    std::vector<std::string> times;
    for (int m = 0; m < 12; ++m) times.push_back("14080310" + std::string(m < 10 ? "0" : "") + std::to_string(m));
    std::vector<std::string> shuffled = times;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<batchkit::Member> a, b;
    for (size_t i = 0; i < 8; ++i) (i % 2 ? a : b).push_back({InputName(shuffled[i]), Composite(shuffled[i])});
    a.push_back({"README", "not a composite"});
    testkit::WriteFile(root / "a.tar", batchkit::Tar(a));
    testkit::WriteFile(root / "b.tar.gz", batchkit::Tar(b, batchkit::Filter::Gzip));
    for (size_t i = 8; i < 12; ++i)
        testkit::WriteFile(root / (InputName(shuffled[i]) + ".gz"),
                           batchkit::Compress(Composite(shuffled[i]), batchkit::Filter::Gzip));
    testkit::WriteFile(root / "cut", Composite("1408031100").substr(0, 9000));

    batch::Options o;
    o.inputs = {root.path()};
    o.jobs = 3;
    o.quiet = true;
    Recorder sink(GetParam());
    batch::Summary s = batch::RunSink(o, sink, -1, stdout);

    // 12 composites; 10:03 up to date, 10:05 failed in Put, the cut one failed
    // when decoded; README passed over (found in an archive, not named).
    EXPECT_EQ(s.converted, 10);
    EXPECT_EQ(s.up_to_date, 1);
    EXPECT_EQ(s.failed, 2);
    EXPECT_EQ(s.refused, 0);
    EXPECT_EQ(batch::ExitStatus(s), 1);
    EXPECT_TRUE(sink.ended_);
    EXPECT_EQ(sink.inputs_, 7u);
    EXPECT_EQ(sink.taken_, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sink.put_.size(), 11u);
    for (const auto& [key, n] : sink.put_) EXPECT_EQ(n, 1) << key;
    if (GetParam()) {
        // Looked at: every composite whose header reads, admitted or not;
        // the cut one too, since a look reads no cells.
        EXPECT_EQ(sink.looked_.size(), 13u);
        for (const auto& [key, n] : sink.looked_) EXPECT_EQ(n, 1) << key;
        for (const auto& [key, n] : sink.put_) EXPECT_EQ(sink.looked_.count(key), 1u) << key;
    } else {
        EXPECT_TRUE(sink.looked_.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchSink, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LooksFirst" : "PutsOnly"; });

}  // namespace
