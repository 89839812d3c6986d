/*
 * Tests norvane::mqtt::SpoolFile, a file of records in which append returns an id and done marks
 * that record finished. A later open hands back the unfinished records through take_recovered, in
 * append order. The cases cover recovery after out-of-order done calls, a torn last record,
 * shrinking of finished files, the exclusive hold on a path and the refusal of files that are not
 * spools. Each test works in a fresh directory of its own under /tmp.
 */
#include "spool_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using norvane::mqtt::SpoolFile;

class SpoolFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so afterwards tmpl names the created directory.
        char tmpl[] = "/tmp/norvane-spool-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/waiting.spool";
    }
    void TearDown() override {
        // A leftover .tmp sibling is removed too, because rmdir only removes an empty directory.
        std::remove(path_.c_str());
        std::remove((path_ + ".tmp").c_str());
        rmdir(dir_.c_str());
    }

    // Returns -1 when the file cannot be stat'ed, for example after it has been removed.
    off_t size() const {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }

    static std::vector<std::string> texts(SpoolFile& f) {
        std::vector<std::string> out;
        for (auto& [id, record] : f.take_recovered()) {
            out.push_back(record);
        }
        return out;
    }

    // Pads with dots up to size but never truncates: record(12) is "r12.....".
    static std::string record(int i, std::size_t size = 8) {
        std::string r = "r" + std::to_string(i);
        r.resize(std::max(size, r.size()), '.');
        return r;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(SpoolFileTest, reopening_gives_the_unfinished_records_in_order) {
    {
        SpoolFile f(path_);
        EXPECT_TRUE(f.take_recovered().empty());
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 10; ++i) {
            ids.push_back(f.append(record(i)));
        }
        // Done out of order: the head moves over the finished start only, so
        // r3 comes back too (at least once, never lost).
        for (int i : {0, 1, 3}) {
            f.done(ids[static_cast<std::size_t>(i)]);
        }
        f.flush();
    }
    std::vector<std::string> want;
    for (int i = 2; i < 10; ++i) {
        want.push_back(record(i));
    }
    {
        SpoolFile f(path_);
        auto recovered = f.take_recovered();
        std::vector<std::string> got;
        for (auto& [id, r] : recovered) {
            got.push_back(r);
        }
        EXPECT_EQ(got, want);
        // Finishing every recovered record leaves nothing for the next open.
        for (auto& [id, r] : recovered) {
            f.done(id);
        }
    }  // closing writes the head
    SpoolFile f(path_);
    EXPECT_TRUE(f.take_recovered().empty());
}

TEST_F(SpoolFileTest, a_torn_last_record_is_left_out_and_written_over) {
    {
        SpoolFile f(path_);
        f.append("first");
        f.append("second");
    }
    {
        // A crash in the middle of a record: its length and part of it.
        std::ofstream out(path_, std::ios::app | std::ios::binary);
        out.write("\x40\x00\x00\x00\x12\x34\x56\x78partial", 15);
    }
    {
        SpoolFile f(path_);
        EXPECT_EQ(texts(f), (std::vector<std::string>{"first", "second"}));
        // The new record takes the place of the torn bytes, so on the next open it follows
        // "second".
        f.append("third");
    }
    SpoolFile f(path_);
    EXPECT_EQ(texts(f), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(SpoolFileTest, a_finished_file_starts_over_and_a_long_finished_head_is_cut_off) {
    struct Case {
        int records;
        int left;  // unfinished at the end
        off_t max_size;
    };
    // 1.5 MB all done: emptied. 20 MB with five left: copied down to them.
    for (const Case& c : {Case{1500, 0, 16}, Case{20000, 5, 16 + 5 * (1024 + 8)}}) {
        SCOPED_TRACE(c.records);
        // Each case starts with no file, so the second case does not inherit the first one's
        // records.
        std::remove(path_.c_str());
        {
            SpoolFile f(path_);
            std::vector<std::uint64_t> ids;
            for (int i = 0; i < c.records; ++i) {
                ids.push_back(f.append(record(i, 1024)));
            }
            for (int i = 0; i < c.records - c.left; ++i) {
                f.done(ids[static_cast<std::size_t>(i)]);
            }
            f.flush();
            EXPECT_LE(size(), c.max_size);
            // Numbers and offsets still match after the cut: one more done
            // and one more record.
            if (c.left > 0) {
                f.done(ids[static_cast<std::size_t>(c.records - c.left)]);
            }
            f.append("after");
        }
        std::vector<std::string> want;
        // For 20000 records with 5 left, record 19995 was marked done after the cut, so records
        // 19996 to 19999 come back, then "after"; with none left, only "after" comes back.
        for (int i = c.records - c.left + (c.left > 0 ? 1 : 0); i < c.records; ++i) {
            want.push_back(record(i, 1024));
        }
        want.push_back("after");
        SpoolFile f(path_);
        EXPECT_EQ(texts(f), want);
    }
}

TEST_F(SpoolFileTest, one_process_at_a_time_and_only_its_own_files) {
    {
        SpoolFile first(path_);
        // The second open throws while the first still holds the path; once the first is
        // destroyed, the path opens again.
        try {
            SpoolFile second(path_);
            ADD_FAILURE() << "a second holder was let in";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("in use by another connection"), std::string::npos) << e.what();
        }
    }
    SpoolFile again(path_);  // the lock went with the first

    const std::string foreign = dir_ + "/notes.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // SpoolFile reads it.
    std::ofstream(foreign) << "plain text, not a spool file at all\n";
    try {
        SpoolFile f(foreign);
        ADD_FAILURE() << "a foreign file was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not a spool file"), std::string::npos) << e.what();
    }
    std::remove(foreign.c_str());
}

}  // namespace
