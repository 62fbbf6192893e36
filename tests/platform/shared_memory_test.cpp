/*
 * Checks who creates, joins and removes a named shared memory object, with holders in this
 * process, its threads and helper processes. The fixture gives every test its own name, and after
 * the test body TearDown requires that /dev/shm has no entry left that carries it. Handles and
 * helpers must therefore be local to the test, so that they are gone by then. Helpers run one
 * command per line and reply, which lets a test fix the order of steps across processes. Several
 * tests look for existed() false and zeroed bytes as the sign of a new object.
 */
#include "platform/shared_memory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_program.h"
#include "tests/support/child_process.h"

namespace platform {
namespace {

using kavory::testing::ChildProcess;
using testing::helperPath;

// Every entry of /dev/shm that carries `name`: the object and whatever keeps its lifetime.
std::vector<std::string> shmEntriesFor(const std::string& name) {
  std::vector<std::string> entries;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return entries;
  while (const dirent* entry = readdir(dir)) {
    if (std::strstr(entry->d_name, name.c_str()) != nullptr) entries.push_back(entry->d_name);
  }
  closedir(dir);
  return entries;
}

// Looks at the object's file without opening the object, so that asking does not add a holder.
bool objectExists(const std::string& name) {
  struct stat st {};
  return stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

bool allZero(const SharedMemoryView& view) {
  const auto* bytes = static_cast<const unsigned char*>(view.data());
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Copies exactly `length` bytes, zeros included; offset and length must lie within the view.
std::string text(const SharedMemoryView& view, std::size_t offset, std::size_t length) {
  return std::string(static_cast<const char*>(view.data()) + offset, length);
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  // Unique per process and test, so that parallel runs never share an object.
  const std::string name_ = "kavory_platform_test_" + std::to_string(getpid()) + "_" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();

  // Whatever a test did, once every holder is gone nothing of the name may remain.
  void TearDown() override { EXPECT_EQ(shmEntriesFor(name_), std::vector<std::string>{}); }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
  // caller goes on with an invalid handle.
  SharedMemory create(std::size_t size) {
    int error = 0;
    SharedMemory memory = SharedMemory::createOrOpen(name_, size, error);
    EXPECT_TRUE(memory) << "error " << error;
    return memory;
  }

  SharedMemoryView map(const SharedMemory& memory, std::size_t length) {
    int error = 0;
    SharedMemoryView view = memory.map(length, error);
    EXPECT_TRUE(view) << "error " << error;
    return view;
  }
};

TEST_F(SharedMemoryTest, anotherProcessOpensTheObjectAndSharesItsBytes) {
  SharedMemory memory = create(64);
  EXPECT_FALSE(memory.existed());
  EXPECT_EQ(memory.name(), name_);
  SharedMemoryView view = map(memory, 64);
  std::memcpy(view.data(), "fromtest", 8);

  ChildProcess opener(helperPath(), {"serve"});
  EXPECT_EQ(opener.ask("open " + name_), "ok existed=1");
  EXPECT_EQ(opener.ask("map 64"), "ok");
  // Ten bytes are read where eight were written; the two dots are bytes of the object that are
  // still zero.
  EXPECT_EQ(opener.ask("read 0 10"), "ok fromtest..");

  ChildProcess creator(helperPath(), {"serve"});
  // "create" on a name in use joins the object instead of replacing it.
  EXPECT_EQ(creator.ask("create " + name_ + " 64"), "ok existed=1");
  EXPECT_EQ(creator.ask("map 64"), "ok");
  EXPECT_EQ(creator.ask("write 16 fromhelper"), "ok");
  // The view mapped before the helper started shows the helper's bytes, with no new mapping. They
  // begin at 16, clear of the first text in bytes 0 to 7.
  EXPECT_EQ(text(view, 16, 10), "fromhelper");
}

TEST_F(SharedMemoryTest, objectLivesUntilItsLastHolderClosesThenNextCreatorStartsFromZeros) {
  ChildProcess helper(helperPath(), {"serve"});
  {
    SharedMemory memory = create(64);
    SharedMemoryView view = map(memory, 64);
    std::memcpy(view.data(), "kept", 4);
    // The helper must hold the object before this block ends, since the block's end closes the
    // creator's handle and leaves the helper as the only holder.
    ASSERT_EQ(helper.ask("open " + name_), "ok existed=1");
    ASSERT_EQ(helper.ask("map 64"), "ok");
  }
  EXPECT_TRUE(objectExists(name_));
  EXPECT_EQ(helper.ask("read 0 4"), "ok kept");
  {
    // Joins while only the helper holds the object, then leaves again; its leaving must not remove
    // the object either.
    SharedMemory joiner = create(64);
    EXPECT_TRUE(joiner.existed());
    EXPECT_EQ(text(map(joiner, 64), 0, 4), "kept");
  }

  // The helper keeps its view, yet the object goes: handles count as holders, views do not.
  EXPECT_EQ(helper.ask("close"), "ok");
  EXPECT_EQ(shmEntriesFor(name_), std::vector<std::string>{});
  int error = 0;
  EXPECT_FALSE(SharedMemory::openExisting(name_, error));
  EXPECT_EQ(error, ENOENT);

  SharedMemory fresh = create(64);
  EXPECT_FALSE(fresh.existed());
  EXPECT_TRUE(allZero(map(fresh, 64)));
}

TEST_F(SharedMemoryTest, killedLastHolderLeavesNoStaleObject) {
  enum class Next { createOrOpen, openExisting };
  // Either call may be the first to meet what a killed process left behind, so each gets a round
  // in which it has to deal with that alone.
  for (Next next : {Next::createOrOpen, Next::openExisting}) {
    SCOPED_TRACE(next == Next::createOrOpen ? "createOrOpen" : "openExisting");
    {
      ChildProcess holder(helperPath(), {"serve"});
      // The reply existed=0 in the second round also shows that the first left nothing of the
      // name.
      ASSERT_EQ(holder.ask("create " + name_ + " 64"), "ok existed=0");
      ASSERT_EQ(holder.ask("map 64"), "ok");
      ASSERT_EQ(holder.ask("write 0 stale"), "ok");
      holder.kill();
    }
    int error = 0;
    if (next == Next::createOrOpen) {
      SharedMemory memory = SharedMemory::createOrOpen(name_, 64, error);
      ASSERT_TRUE(memory) << "error " << error;
      EXPECT_FALSE(memory.existed());
      // The dead holder wrote "stale" at offset 0, so zeros here prove that its object was not
      // taken up again.
      EXPECT_TRUE(allZero(map(memory, 64)));
    } else {
      EXPECT_FALSE(SharedMemory::openExisting(name_, error));
      EXPECT_EQ(error, ENOENT);
      // Only the failed open has used the name since the kill, so refusing is not enough: it has
      // to clear the leftovers too.
      EXPECT_EQ(shmEntriesFor(name_), std::vector<std::string>{});
    }
  }
}

TEST_F(SharedMemoryTest, killedHolderDoesNotTakeTheObjectFromTheOthers) {
  SharedMemory memory = create(64);
  SharedMemoryView view = map(memory, 64);
  std::memcpy(view.data(), "alive", 5);
  {
    ChildProcess victim(helperPath(), {"serve"});
    ASSERT_EQ(victim.ask("open " + name_), "ok existed=1");
    victim.kill();
  }
  ChildProcess later(helperPath(), {"serve"});
  // Had the victim's death removed the name, this helper would have made a second object and
  // replied existed=0.
  EXPECT_EQ(later.ask("create " + name_ + " 64"), "ok existed=1");
  EXPECT_EQ(later.ask("map 64"), "ok");
  EXPECT_EQ(later.ask("read 0 5"), "ok alive");
}

TEST_F(SharedMemoryTest, refusesAbsentObjectsAndUnusableNames) {
  struct Case {
    std::string name;
    int openError;
    int createError;  // 0: the name is fine for creating
  };
  // An absent object is an error only for opening. A name of 300 characters is over the 255 that
  // Linux allows for a file name, hence ENAMETOOLONG instead of EINVAL.
  const std::vector<Case> cases = {
      {name_, ENOENT, 0},
      {"", EINVAL, EINVAL},
      {name_ + "/sub", EINVAL, EINVAL},
      {"..", EINVAL, EINVAL},
      {std::string(300, 'k'), ENAMETOOLONG, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    int error = 0;
    EXPECT_FALSE(SharedMemory::openExisting(c.name, error));
    EXPECT_EQ(error, c.openError);
    SharedMemory created = SharedMemory::createOrOpen(c.name, 64, error);
    EXPECT_EQ(created.valid(), c.createError == 0);
    // `error` still holds the code from openExisting, so a successful create has to reset it: for
    // the first case it goes from ENOENT to 0.
    EXPECT_EQ(error, c.createError);
  }
  int error = 0;
  // The handle made for this name above is gone, so the refusal is about the size of zero and not
  // about an object in use.
  EXPECT_FALSE(SharedMemory::createOrOpen(name_, 0, error));
  EXPECT_EQ(error, EINVAL);
}

TEST_F(SharedMemoryTest, objectAndItsBookkeepingAreForTheOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 the kernel masks nothing, so the modes seen below are those the code asked
  // for; a umask of 077 would make even 0666 look like 0600. It belongs to the whole process, so
  // it is put back at once.
  const mode_t previous = umask(0);
  SharedMemory memory = create(64);
  umask(previous);

  const std::vector<std::string> entries = shmEntriesFor(name_);
  // Makes sure that the object itself is among the entries, as the loop below would pass on an
  // empty list.
  EXPECT_NE(std::find(entries.begin(), entries.end(), name_), entries.end());
  for (const std::string& entry : entries) {
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/" + entry).c_str(), &st), 0) << entry;
    // The mask 07777 takes in the setuid, setgid and sticky bits, which must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry;
    EXPECT_EQ(st.st_uid, geteuid()) << entry;
  }
}

TEST_F(SharedMemoryTest, twoHandlesInOneProcessAreTwoHolders) {
  SharedMemory first = create(64);
  SharedMemoryView firstView = map(first, 64);
  std::memcpy(firstView.data(), "first", 5);
  SharedMemory second = create(64);
  EXPECT_TRUE(second.existed());

  // Holders are counted by handle and not by process: `second` alone must keep the object for the
  // helper below.
  first.close();
  EXPECT_FALSE(first.valid());
  {
    ChildProcess helper(helperPath(), {"serve"});
    EXPECT_EQ(helper.ask("open " + name_), "ok existed=1");
    EXPECT_EQ(helper.ask("map 64"), "ok");
    EXPECT_EQ(helper.ask("read 0 5"), "ok first");
  }
  // The last handle goes here, as the helper ended with its block. The object loses its name
  // although firstView is still mapped.
  second.close();

  // A view outlives its handles, but no longer names the object: the next creator starts anew.
  std::memcpy(firstView.data(), "after", 5);
  EXPECT_EQ(text(firstView, 0, 5), "after");
  SharedMemory next = create(64);
  EXPECT_FALSE(next.existed());
  EXPECT_TRUE(allZero(map(next, 64)));
}

TEST_F(SharedMemoryTest, mapsOnlyWhatTheObjectHas) {
  SharedMemory memory = create(100);
  int error = 0;
  // The lengths just outside the valid range of 1 to 100. The system maps whole pages and would
  // accept 101, so the length has to be checked against the object's own size.
  for (std::size_t length : {std::size_t{0}, std::size_t{101}}) {
    EXPECT_FALSE(memory.map(length, error)) << length;
    EXPECT_EQ(error, EINVAL) << length;
  }
  // An attaching creator asking for more keeps the size the object was created with.
  SharedMemory bigger = create(8192);
  EXPECT_TRUE(bigger.existed());
  EXPECT_FALSE(bigger.map(8192, error));
  EXPECT_EQ(error, EINVAL);
  // The handle stays usable after a refused map, and the size that counts is the creator's 100,
  // not the 8192 asked for here.
  EXPECT_TRUE(map(bigger, 100));

  // A handle that was never opened gives EBADF, which tells it apart from a bad length on an open
  // one.
  SharedMemory closed;
  EXPECT_FALSE(closed.map(1, error));
  EXPECT_EQ(error, EBADF);
}

TEST_F(SharedMemoryTest, movedHandleKeepsHoldingTheObject) {
  SharedMemory original = create(64);
  SharedMemory moved = std::move(original);
  EXPECT_FALSE(original.valid());
  EXPECT_EQ(original.name(), "");
  ASSERT_TRUE(moved.valid());
  EXPECT_EQ(moved.name(), name_);
  // Joins as a second holder, so existed() is true here; the move below has to turn it to false.
  SharedMemory other = create(64);
  EXPECT_TRUE(other.existed());
  other = std::move(moved);       // releases other's own hold, takes over moved's
  EXPECT_FALSE(other.existed());  // the creator's handle, name and all
  EXPECT_EQ(other.name(), name_);
  EXPECT_EQ(moved.name(), "");
  // The assignment dropped one of two holds, and the one taken over must still keep the object.
  EXPECT_TRUE(objectExists(name_));
  SharedMemory joiner = create(64);
  EXPECT_TRUE(joiner.existed());
  joiner.close();
  // close() resets the handle entirely: existed() was true two lines above.
  EXPECT_FALSE(joiner.existed());
  EXPECT_EQ(joiner.name(), "");
  other.close();
  EXPECT_EQ(other.name(), "");
  // The handles moved from and the closed joiner hold nothing, so closing `other` ends the last
  // hold.
  EXPECT_FALSE(objectExists(name_));
}

TEST_F(SharedMemoryTest, processesCreatingAtOnceAgreeOnOneObject) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ChildProcess>> helpers;
    for (int i = 0; i < kProcesses; ++i) {
      helpers.push_back(std::make_unique<ChildProcess>(helperPath(), std::vector<std::string>{"serve"}));
    }
    // Every command is sent before any reply is read, so the helpers create at the same time;
    // ask() would make them take turns.
    for (auto& helper : helpers) ASSERT_TRUE(helper->send("create " + name_ + " 64"));
    int creators = 0;
    for (auto& helper : helpers) {
      const std::string reply = helper->reply();
      ASSERT_TRUE(reply == "ok existed=0" || reply == "ok existed=1") << reply;
      // The comparison adds 1 for a creator and 0 for one that joined.
      creators += reply == "ok existed=0";
    }
    EXPECT_EQ(creators, 1);
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_EQ(helpers[i]->ask("map 64"), "ok");
      ASSERT_EQ(helpers[i]->ask("write " + std::to_string(i) + " " + std::to_string(i)), "ok");
    }
    // Helper i writes the digit i at offset i. Only one shared object can show "0123"; with an
    // object of its own, helper 0 would read "0...".
    EXPECT_EQ(helpers[0]->ask("read 0 4"), "ok 0123");
    // Ends every holder, so that the next round starts without an object and has a creator again.
    for (auto& helper : helpers) helper->finish();
    EXPECT_EQ(shmEntriesFor(name_), std::vector<std::string>{});
  }
}

TEST_F(SharedMemoryTest, threadsOpeningAndClosingHandlesNeverReplaceALivingObject) {
  // Held for the whole test, so the object never loses its last holder and every thread must find
  // it existing.
  SharedMemory keeper = create(64);
  SharedMemoryView keeperView = map(keeper, 64);
  std::atomic_ref<std::uint32_t> visits(*static_cast<std::uint32_t*>(keeperView.data()));

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> replaced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        int error = 0;
        SharedMemory memory = SharedMemory::createOrOpen(name_, 64, error);
        // A handle that did not find the object counts as a replacement, and so does a failed
        // call; both must add up to 0.
        if (!memory || !memory.existed()) {
          replaced.fetch_add(1);
          continue;
        }
        SharedMemoryView view = memory.map(64, error);
        // The threads reach one word through separate mappings, so the addition must be atomic or
        // counts would be lost.
        if (view) std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(view.data())).fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(replaced.load(), 0);
  // All 4 * 200 = 800 visits have to land in the keeper's word; one made in another object would
  // be missing.
  EXPECT_EQ(visits.load(), static_cast<std::uint32_t>(kThreads * kRounds));
}

TEST_F(SharedMemoryTest, threadsCreatingAtOnceAgreeOnOneObject) {
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their calls overlap instead of
  // following thread creation.
  std::barrier start(kThreads);
  // Sized before the threads start: each writes only its own element, so neither vector needs a
  // lock.
  std::vector<SharedMemory> handles(kThreads);
  std::vector<int> errors(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      handles[t] = SharedMemory::createOrOpen(name_, 64, errors[t]);
    });
  }
  // The results may be read without a lock only after every thread is joined.
  for (std::thread& thread : threads) thread.join();
  int creators = 0;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(handles[t]) << "error " << errors[t];
    creators += !handles[t].existed();
  }
  EXPECT_EQ(creators, 1);
  SharedMemoryView first = map(handles[0], 64);
  SharedMemoryView last = map(handles[kThreads - 1], 64);
  // A byte written through one handle's view and read through another's shows that the two share
  // memory, and not just that they agree on who created it.
  static_cast<char*>(first.data())[7] = 'x';
  EXPECT_EQ(static_cast<const char*>(last.data())[7], 'x');
}

}  // namespace
}  // namespace platform
