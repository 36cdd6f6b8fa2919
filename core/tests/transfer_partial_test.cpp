// Plans, sidecars, unique names and placement on real temporary folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files/files.hpp"
#include "transfer/partial.hpp"

namespace wisko_core::transfer {
namespace {

using wisko_test::read_file;
using wisko_test::TempDir;
using wisko_test::write_file;

// Covers how a receiver claims names in a folder, records which files are verified, resumes, and
// moves staged files to their destination. prepare_plan picks free names, creates the files empty
// and saves a JSON sidecar under .wisko-partial; planning the same id again shares the live plan
// or, once that is gone, reads the sidecar back if it fits the manifest. Placements links the live
// plans of one process, so a second Placements on the same folder plays the part of a restart.
// manifest_of needs at least one file or folder, and the order of its files gives the indexes used
// in sidecars and resume entries.
Manifest manifest_of(std::vector<std::pair<std::string, std::uint64_t>> files,
                     std::vector<std::string> dirs = {}) {
  Manifest m;
  m.root_name = files.empty() ? dirs.front() : files.front().first;
  for (auto& [path, size] : files) {
    m.files.push_back({path, size, std::nullopt});
    m.total_bytes += size;
  }
  m.dirs = std::move(dirs);
  return m;
}

// Fills the whole id with one byte, so its hex form, which names the sidecar file, is easy to
// foresee: 1 gives "01" sixteen times.
TransferId id_of(std::uint8_t b) {
  TransferId id{};
  id.fill(b);
  return id;
}

TEST(UniqueName, Table) {
  struct Case {
    std::vector<std::string> files, folders;
    std::string name, want;
  };
  // The number goes before the last dot, so archive.tar.gz becomes "archive.tar (2).gz"; a leading
  // dot starts no extension, so .profile gets it at the end. What already holds the name matters
  // too: Photos.2024 is numbered at the end when a folder has it, before the dot when a file has
  // it.
  const Case cases[] = {
      {{}, {}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, {}, "report.pdf", "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, {}, "report.pdf", "report (3).pdf"},
      {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (2).gz"},
      {{".profile"}, {}, ".profile", ".profile (2)"},
      {{"notes."}, {}, "notes.", "notes (2)."},
      {{}, {"Photos.2024"}, "Photos.2024", "Photos.2024 (2)"},
      {{"Photos.2024"}, {}, "Photos.2024", "Photos (2).2024"},
      {{}, {"Photos"}, "Photos", "Photos (2)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "x");
    for (const auto& f : c.folders) fs::create_directories(dir / f);
    EXPECT_EQ(unique_name(dir.path(), c.name), c.want) << c.name;
  }
}

TEST(UniqueName, DanglingLinkCountsAsTaken) {
  TempDir dir;
  // The target does not exist, so a check that follows links would call a.txt free.
  fs::create_symlink(dir / "nowhere", dir / "a.txt");
  EXPECT_EQ(unique_name(dir.path(), "a.txt"), "a (2).txt");
}

TEST(UniqueName, TimeStampFallbackIsCheckedToo) {
  TempDir dir;
  write_file(dir / "a.txt", "x");
  // Reports every numbered name as taken. With a.txt on disk as well, no "a (n).txt" is left and
  // unique_name must fall back to the time stamp.
  auto all_numbered = [](const std::string& n) { return n.find(" (") != std::string::npos; };
  // The stamp is the current second: when a second ends between the two names, try again.
  std::string first, second;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Clears the file of the last attempt, so that it cannot take the stamp the new first name
    // needs.
    if (!first.empty()) fs::remove(dir / first);
    first = unique_name(dir.path(), "a.txt", all_numbered);
    write_file(dir / first, "x");
    second = unique_name(dir.path(), "a.txt", all_numbered);
    // Both names are compared without the four characters of ".txt". In the same second the second
    // name begins with the whole stem of the first and goes on with "-2".
    if (second.substr(0, first.size() - 4) == first.substr(0, first.size() - 4)) break;
  }
  EXPECT_EQ(first.substr(0, 2), "a-");
  EXPECT_EQ(first.substr(first.size() - 4), ".txt");
  EXPECT_NE(second, first);
  EXPECT_EQ(second.substr(second.size() - 6), "-2.txt");
}

TEST(Sidecar, EncodesCompactInKeyOrder) {
  Sidecar s;
  s.rename["Photos"] = "Photos (2)";
  // Put in as 3, 1 and expected as [1,3]: the encoded indexes are in ascending order, whatever
  // order they were given in.
  s.complete = {3, 1};
  s.total_files = 4;
  EXPECT_EQ(s.encode(), R"j({"rename":{"Photos":"Photos (2)"},"complete":[1,3],"total_files":4})j");
  EXPECT_EQ(Sidecar::decode(s.encode()).value(), s);
}

TEST(Sidecar, DecodeRefusals) {
  // After the text that is not JSON come a missing total_files, a repeated key, a rename that is
  // no object, a new name that is no string, and indexes outside 32 unsigned bits: -1 and
  // 4294967296, one past the largest.
  const char* bad[] = {
      "not json",
      R"j({"rename":{},"complete":[]})j",
      R"j({"rename":{},"complete":[],"total_files":1,"total_files":1})j",
      R"j({"rename":[],"complete":[],"total_files":1})j",
      R"j({"rename":{"a":1},"complete":[],"total_files":1})j",
      R"j({"rename":{},"complete":[-1],"total_files":1})j",
      R"j({"rename":{},"complete":[4294967296],"total_files":1})j",
  };
  for (const char* text : bad) EXPECT_FALSE(Sidecar::decode(text)) << text;
  // An unknown key is no reason to refuse, unlike a repeated or missing one.
  EXPECT_TRUE(Sidecar::decode(R"j({"extra":1,"rename":{},"complete":[],"total_files":0})j"));
}

TEST(Sidecar, FitsOnlyItsManifest) {
  auto m = manifest_of({{"a.txt", 1}, {"Photos/b.jpg", 2}});
  struct Case {
    std::string json;
    bool fits;
  };
  // The manifest has two files, so total_files must be 2 and index 2 is already out of range. A
  // rename must start from a top-level name of the manifest and lead to a single plain name, which
  // is neither the partial area nor another top-level name: Photos may not become a.txt.
  const Case cases[] = {
      {R"j({"rename":{},"complete":[1],"total_files":2})j", true},
      {R"j({"rename":{"Photos":"Photos (2)"},"complete":[],"total_files":2})j", true},
      {R"j({"rename":{},"complete":[],"total_files":3})j", false},
      {R"j({"rename":{},"complete":[2],"total_files":2})j", false},
      {R"j({"rename":{"x":"y"},"complete":[],"total_files":2})j", false},
      {R"j({"rename":{"Photos":"/home/u/.ssh"},"complete":[],"total_files":2})j", false},
      {R"j({"rename":{"Photos":"../../x"},"complete":[],"total_files":2})j", false},
      {R"j({"rename":{"Photos":"a/b"},"complete":[],"total_files":2})j", false},
      {R"j({"rename":{"Photos":".wisko-partial"},"complete":[],"total_files":2})j", false},
      {R"j({"rename":{"Photos":"a.txt"},"complete":[],"total_files":2})j", false},
      {R"j({"rename":{"Photos":".."},"complete":[],"total_files":2})j", false},
  };
  // Every case decodes, or value() would throw; the refusals come from fits() alone.
  for (const auto& c : cases) EXPECT_EQ(Sidecar::decode(c.json).value().fits(m), c.fits) << c.json;
}

TEST(Resolve, TopLevelRenameOnly) {
  RenameMap rename{{"Photos", "Photos (2)"}};
  // Only the first component is looked up in the renames; the rest of the path is kept.
  EXPECT_EQ(resolve("/d", rename, "Photos/2024/a.jpg"), fs::path("/d/Photos (2)/2024/a.jpg"));
  EXPECT_EQ(resolve("/d", rename, "notes.txt"), fs::path("/d/notes.txt"));
  // A backslash is an ordinary character in a POSIX name, so this stays one component.
  EXPECT_EQ(resolve("/d", rename, "x\\y"), fs::path("/d/x\\y"));
  auto m = manifest_of({{"notes.txt", 1}, {"Photos/a.jpg", 1}}, {"Photos", "Empty"});
  // Files come first, then folders, and each top level once: Photos appears both as a file's
  // parent and as a folder but is listed a single time.
  EXPECT_EQ(top_levels("/d", m, rename),
            (std::vector<fs::path>{"/d/notes.txt", "/d/Photos (2)", "/d/Empty"}));
}

TEST(PreparePlan, CreatesFolderReservesNamesAndSaves) {
  TempDir dir;
  Placements placements;
  // Neither level of this folder exists yet; the plan has to create both.
  auto folder = dir / "deep/down";
  auto m = manifest_of({{"report.pdf", 3}, {"Photos/a.jpg", 2}}, {"Photos", "Photos/empty"});
  auto plan = prepare_plan(placements, folder, id_of(1), m).value();
  // The file exists before any content arrives, which reserves its name on disk.
  EXPECT_TRUE(fs::is_regular_file(folder / "report.pdf"));
  EXPECT_TRUE(fs::is_directory(folder / "Photos/empty"));
  EXPECT_EQ(read_file(plan->sidecar_path()), R"j({"rename":{},"complete":[],"total_files":2})j");
  EXPECT_EQ(plan->sidecar_path(),
            folder / ".wisko-partial" / "01010101010101010101010101010101.json");
}

TEST(PreparePlan, ClashingNamesKeptAcrossResume) {
  TempDir dir;
  Placements placements;
  write_file(dir / "report.pdf", "old");
  write_file(dir / "report (2).pdf", "old");
  auto m = manifest_of({{"report.pdf", 3}});
  {
    // The plan dies with this block, so the next prepare_plan has to read the sidecar instead of
    // sharing a live plan.
    auto plan = prepare_plan(placements, dir.path(), id_of(2), m).value();
    EXPECT_EQ(plan->resolve("report.pdf"), dir / "report (3).pdf");
    write_file(dir / "report (3).pdf", "ab");
  }
  // With "report (2).pdf" free again, a fresh choice would take it and leave the two bytes in
  // "report (3).pdf" behind. The saved rename has to win, and the resume entry says file 0, 2
  // bytes held, not complete.
  fs::remove(dir / "report (2).pdf");
  auto again = prepare_plan(placements, dir.path(), id_of(2), m).value();
  EXPECT_EQ(again->resolve("report.pdf"), dir / "report (3).pdf");
  EXPECT_EQ(again->compute_resume(), (std::vector<ResumeEntry>{{0, 2, false}}));
  EXPECT_EQ(read_file(dir / "report.pdf"), "old");
}

TEST(PreparePlan, ConcurrentPlansNeverShareAName) {
  TempDir dir;
  Placements placements;
  auto m = manifest_of({{"IMG_0001.jpg", 5}});
  // Held until the end of the test: it is the live plan, not the disk, that keeps the name once
  // the file is gone.
  auto a = prepare_plan(placements, dir.path(), id_of(3), m).value();
  // The reserved file of the first plan vanishes; the live plan still holds its name.
  fs::remove(dir / "IMG_0001.jpg");
  auto b = prepare_plan(placements, dir.path(), id_of(4), m).value();
  EXPECT_EQ(a->resolve("IMG_0001.jpg"), dir / "IMG_0001.jpg");
  EXPECT_EQ(b->resolve("IMG_0001.jpg"), dir / "IMG_0001 (2).jpg");
  // The same transfer planned again shares the live plan.
  EXPECT_EQ(prepare_plan(placements, dir.path(), id_of(3), m).value(), a);
}

TEST(PreparePlan, NamesInOnePlanDoNotCollide) {
  TempDir dir;
  Placements placements;
  write_file(dir / "a", "x");
  // The first file cannot be "a", and the next free name on disk, "a (2)", is what the second file
  // is called in the manifest. Had both got it, their contents would land in one file.
  auto m = manifest_of({{"a", 1}, {"a (2)", 1}});
  auto plan = prepare_plan(placements, dir.path(), id_of(5), m).value();
  EXPECT_NE(plan->resolve("a"), plan->resolve("a (2)"));
}

TEST(PreparePlan, PlantedOrBrokenSidecarGivesFreshPlan) {
  // Two renames lead out of the folder, one text is not JSON and one lacks total_files. The second
  // also claims file 0 as complete, and that claim must be dropped along with the rename.
  const char* planted[] = {
      R"j({"rename":{"x":"/tmp"},"complete":[],"total_files":1})j",
      R"j({"rename":{"x":"../../escape"},"complete":[0],"total_files":1})j",
      "{not json",
      R"j({"rename":{},"complete":[]})j",
  };
  for (const char* text : planted) {
    TempDir dir;
    Placements placements;
    auto m = manifest_of({{"x/authorized_keys", 4}});
    // Written before planning, at the very path where prepare_plan looks for the sidecar of this
    // id.
    write_file(dir / ".wisko-partial" / (wisko_base::hex::encode(id_of(6)) + ".json"), text);
    auto plan = prepare_plan(placements, dir.path(), id_of(6), m).value();
    EXPECT_EQ(plan->resolve("x/authorized_keys"), dir / "x/authorized_keys") << text;
    EXPECT_EQ(plan->compute_resume(), (std::vector<ResumeEntry>{{0, 0, false}})) << text;
  }
}

TEST(ComputeResume, Table) {
  TempDir dir;
  Placements placements;
  auto m = manifest_of({{"done.bin", 10},
                        {"part.bin", 10},
                        {"long.bin", 3},
                        {"dir.bin", 3},
                        {"link.bin", 5},
                        {"none.bin", 4}});
  // Planning creates all six files empty, so the steps below first remove those that must become a
  // folder, a link or nothing.
  auto plan = prepare_plan(placements, dir.path(), id_of(7), m).value();
  ASSERT_TRUE(plan->record_complete(0));
  fs::remove(dir / "done.bin");  // complete stays complete
  // Four of ten bytes: resumes at 4.
  write_file(dir / "part.bin", "1234");
  // Five bytes where the manifest says three: a file longer than announced cannot be a beginning
  // of it, so it starts again from 0.
  write_file(dir / "long.bin", "12345");
  fs::remove(dir / "dir.bin");
  fs::create_directories(dir / "dir.bin");
  fs::remove(dir / "link.bin");
  write_file(dir / "target", "12");
  // The target holds two of the five bytes. Following the link would give 2; the expected 0 shows
  // that a link counts as nothing held.
  fs::create_symlink(dir / "target", dir / "link.bin");
  fs::remove(dir / "none.bin");
  EXPECT_EQ(plan->compute_resume(), (std::vector<ResumeEntry>{{0, 10, true},
                                                              {1, 4, false},
                                                              {2, 0, false},
                                                              {3, 0, false},
                                                              {4, 0, false},
                                                              {5, 0, false}}));
  EXPECT_EQ(plan->missing(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// Verified files reach the sidecar file with the next save that is due; one whose record was
// lost in a crash resumes at its full length, so only its digest is checked again.
TEST(PlanSaves, CoalescedRecordsResumeAfterACrash) {
  TempDir dir;
  auto m = manifest_of({{"a", 4}, {"b", 4}, {"c", 4}});
  // Saves fall due by time or by verified bytes. An hour does not pass during the test, so only
  // the limit of 8 bytes decides.
  const SidecarSaves rare{std::chrono::hours(1), 8};
  Placements placements;
  auto plan = prepare_plan(placements, dir.path(), id_of(13), m, rare).value();
  for (auto* name : {"a", "b", "c"}) write_file(dir / name, "1234");
  const auto none = R"j({"rename":{},"complete":[],"total_files":3})j";

  ASSERT_TRUE(plan->record_complete(0));
  // File 0 has 4 bytes, below the limit of 8, so its record is still only in memory.
  EXPECT_TRUE(plan->unsaved());
  EXPECT_EQ(read_file(plan->sidecar_path()), none);
  {
    Placements restarted;  // the receiver died: a new process reads what the disk holds
    auto again = prepare_plan(restarted, dir.path(), id_of(13), m, rare).value();
    // All three files are on disk in full but none is recorded, so each resumes at 4 without the
    // complete flag, file 0 included.
    EXPECT_EQ(again->compute_resume(),
              (std::vector<ResumeEntry>{{0, 4, false}, {1, 4, false}, {2, 4, false}}));
  }

  ASSERT_TRUE(plan->record_complete(1));  // 8 bytes verified since the last save: saved
  EXPECT_FALSE(plan->unsaved());
  EXPECT_EQ(read_file(plan->sidecar_path()), R"j({"rename":{},"complete":[0,1],"total_files":3})j");
  // Only 4 bytes since the last save, so this record needs the flush to reach the disk.
  ASSERT_TRUE(plan->record_complete(2));
  ASSERT_TRUE(plan->flush());  // the end of a session
  EXPECT_EQ(read_file(plan->sidecar_path()),
            R"j({"rename":{},"complete":[0,1,2],"total_files":3})j");

  // Saving after every file remains possible.
  auto each = prepare_plan(placements, dir.path(), id_of(14), manifest_of({{"d", 1}}),
                           SidecarSaves{std::chrono::milliseconds(0), 0})
                  .value();
  // With both limits at zero a single byte is enough to make the save due.
  ASSERT_TRUE(each->record_complete(0));
  EXPECT_EQ(read_file(each->sidecar_path()), R"j({"rename":{},"complete":[0],"total_files":1})j");
}

// Only a plan made just now, before any file of it begins, can skip looking at the disk.
TEST(PreparePlan, OnlyAFreshPlanIsUntouched) {
  TempDir dir;
  Placements placements;
  auto m = manifest_of({{"a", 4}, {"b", 4}});
  auto plan = prepare_plan(placements, dir.path(), id_of(15), m).value();
  EXPECT_TRUE(plan->untouched());
  EXPECT_TRUE(prepare_plan(placements, dir.path(), id_of(15), m).value()->untouched());
  // Beginning a file is enough to lose the untouched state, even though nothing is written, and
  // ending it does not bring the state back.
  ASSERT_TRUE(plan->begin_file(1));
  plan->end_file(1);
  EXPECT_FALSE(plan->untouched());
  EXPECT_FALSE(prepare_plan(placements, dir.path(), id_of(15), m).value()->untouched());
  Placements restarted;  // the sidecar on disk: its files may hold something
  EXPECT_FALSE(prepare_plan(restarted, dir.path(), id_of(15), m).value()->untouched());
}

TEST(PreparePlan, FoldersOnly) {
  TempDir dir;
  Placements placements;
  auto m = manifest_of({}, {"A", "A/b", "C"});
  auto plan = prepare_plan(placements, dir.path(), id_of(8), m).value();
  // Resume entries are made for files only, so a manifest of folders has none.
  EXPECT_TRUE(plan->compute_resume().empty());
  EXPECT_TRUE(fs::is_directory(dir / "A/b"));
  // A/b lies below A and adds no top level of its own.
  EXPECT_EQ(plan->top_levels(dir.path()), (std::vector<fs::path>{dir / "A", dir / "C"}));
}

TEST(RemoveSidecar, PartialAreaStaysWhileOthersRemain) {
  TempDir dir;
  Placements placements;
  auto one = prepare_plan(placements, dir.path(), id_of(9), manifest_of({{"one", 1}})).value();
  auto two = prepare_plan(placements, dir.path(), id_of(10), manifest_of({{"two", 1}})).value();
  // The other plan's sidecar is still in .wisko-partial, so the folder has to stay; removing the
  // last sidecar takes the folder with it.
  one->remove_sidecar();
  EXPECT_FALSE(fs::exists(one->sidecar_path()));
  EXPECT_TRUE(fs::exists(two->sidecar_path()));
  two->remove_sidecar();
  EXPECT_FALSE(fs::exists(dir / ".wisko-partial"));
}

TEST(PreparePlan, LinkedPartialAreaIsNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  Placements placements;
  // Were the link followed, the sidecar would be written outside the receiving folder. Planning
  // has to fail and leave the other folder empty.
  fs::create_symlink(elsewhere.path(), dir / ".wisko-partial");
  auto plan = prepare_plan(placements, dir.path(), id_of(11), manifest_of({{"f", 1}}));
  EXPECT_FALSE(plan);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(MoveInto, MergesFoldersAndRenamesClashingFiles) {
  TempDir dir;
  Placements placements;
  // Staging lies inside the destination, under a folder of its own, so the names already in dest
  // do not clash while planning, only when moving.
  auto staging = dir / "dest/.wisko-pending/id";
  auto dest = dir / "dest";
  write_file(dest / "Photos/a.jpg", "existing");
  write_file(dest / "notes.txt", "existing");
  auto m = manifest_of({{"Photos/a.jpg", 1}, {"Photos/b.jpg", 1}, {"notes.txt", 1}},
                       {"Photos", "Photos/empty"});
  auto plan = prepare_plan(placements, staging, id_of(12), m).value();
  write_file(plan->resolve("Photos/a.jpg"), "A");
  write_file(plan->resolve("Photos/b.jpg"), "B");
  write_file(plan->resolve("notes.txt"), "N");
  // An existing folder is merged into, not renamed, and a clash is settled at the file: Photos
  // stays Photos while a.jpg becomes "a (2).jpg" inside it. The returned top levels carry the
  // final names.
  auto tops = move_into(staging, plan->renames(), dest, m).value();
  EXPECT_EQ(tops, (std::vector<fs::path>{dest / "Photos", dest / "notes (2).txt"}));
  EXPECT_EQ(read_file(dest / "Photos/a.jpg"), "existing");
  EXPECT_EQ(read_file(dest / "Photos/a (2).jpg"), "A");
  EXPECT_EQ(read_file(dest / "Photos/b.jpg"), "B");
  EXPECT_EQ(read_file(dest / "notes (2).txt"), "N");
  EXPECT_TRUE(fs::is_directory(dest / "Photos/empty"));
  // Staging goes once everything has moved, the plan's sidecar in it included.
  EXPECT_FALSE(fs::exists(staging));
}

TEST(MoveInto, FindsStagedFilesThroughTheStagingRenames) {
  TempDir dir;
  auto staging = dir / "staging";
  write_file(staging / "a (2).txt", "A");
  auto m = manifest_of({{"a.txt", 1}});
  // The renames tell where a file lies in staging, not what it will be called. Nothing in dest
  // clashes, so "a (2).txt" arrives as a.txt.
  auto tops = move_into(staging, {{"a.txt", "a (2).txt"}}, dir / "dest", m).value();
  EXPECT_EQ(tops, std::vector<fs::path>{dir / "dest/a.txt"});
  EXPECT_EQ(read_file(dir / "dest/a.txt"), "A");
}

TEST(MoveInto, MissingSourceFailsNamingThePath) {
  TempDir dir;
  fs::create_directories(dir / "staging");
  auto m = manifest_of({{"gone.txt", 1}});
  auto moved = move_into(dir / "staging", {}, dir / "dest", m);
  ASSERT_FALSE(moved);
  // The message gives the path as the manifest has it, not the full path on disk.
  EXPECT_EQ(moved.error().message(), "move gone.txt");
  // A failed move must not clear staging, which may still hold received files.
  EXPECT_TRUE(fs::exists(dir / "staging"));
}

}  // namespace
}  // namespace wisko_core::transfer
