/*
 * Tests the password rule, the hash text, verification, the decoy and the derivation gate. Hashes
 * are made through the public functions and then checked whole, altered piece by piece, or
 * compared with the argon2 command-line tool. Gate tests use small gates of their own, except the
 * last, which fills the process-wide gate and must empty it again before it can derive. Waiting is
 * exercised with real threads and delays of 20 to 30 milliseconds.
 */
#include "web/auth/password.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.h"
#include "web/auth/derivation_gate.h"

namespace skelmir::auth {
namespace {

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(PasswordRuleTest, CountsCodePointsAndBytes) {
  // The expected error is held by pointer so that null can stand for acceptance; it points at the
  // namespace-scope constants, which outlive the table.
  struct Case {
    std::string password;
    const base::Error* want;  // null: accepted
  };
  const Case cases[] = {
      {Repeat("a", 12), nullptr},
      {Repeat("a", 1024), nullptr},
      {Repeat("é", 12), nullptr},  // 24 bytes, 12 characters
      {Repeat("a", 11), &ErrPasswordTooShort},
      {Repeat("é", 6), &ErrPasswordTooShort},  // 12 bytes, 6 characters
      {Repeat("a", 1025), &ErrPasswordTooLong},
  };
  for (const Case& c : cases) {
    auto ok = CheckNewPassword(c.password);
    if (c.want == nullptr) {
      // Prints the size and not the password, which can be 1024 bytes long.
      EXPECT_TRUE(ok) << c.password.size();
    } else {
      ASSERT_FALSE(ok) << c.password.size();
      EXPECT_TRUE(ok.error().Is(*c.want)) << ok.error().message();
    }
  }
  EXPECT_EQ(ErrPasswordTooShort.message(), "auth: password must contain at least 12 characters");
  EXPECT_EQ(ErrPasswordTooLong.message(), "auth: password is too long");
}

TEST(PasswordHashTest, NewHashesHaveTheDefaultFormAndVerify) {
  // Both hashes draw from this one source, so the second salt is a later draw. That is what makes
  // the two texts differ for the same password.
  base::DeterministicRandom random(7);
  auto first = HashPasswordWithRandom("correct horse battery", &random);
  auto second = HashPasswordWithRandom("correct horse battery", &random);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 97u);
  EXPECT_EQ(first->rfind("$argon2id$v=19$m=32768,t=3,p=1$", 0), 0u) << *first;
  EXPECT_NE(*first, *second);  // fresh salt each time
  EXPECT_TRUE(VerifyPassword(*first, "correct horse battery"));
  EXPECT_TRUE(VerifyPassword(*second, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*first, "correct horse batterz"));
}

TEST(PasswordHashTest, RefusesMissingOrFailingRandomness) {
  auto nil = HashPasswordWithRandom("long enough password", nullptr);
  ASSERT_FALSE(nil);
  EXPECT_TRUE(nil.error().Is(ErrPasswordEntropyNil));
  EXPECT_EQ(nil.error().message(), "auth: password entropy source is nil");

  base::FailingRandom failing;
  // The cause has to survive the wrapping: the message gains the salt prefix, yet Is still finds
  // ErrRandomFailed.
  auto failed = HashPasswordWithRandom("long enough password", &failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("auth: generate password salt: ", 0), 0u);
  EXPECT_TRUE(failed.error().Is(base::ErrRandomFailed));

  // The length rule comes before the source is looked at.
  auto short_nil = HashPasswordWithRandom("short", nullptr);
  ASSERT_FALSE(short_nil);
  EXPECT_TRUE(short_nil.error().Is(ErrPasswordTooShort));
}

// The reference command-line tool must produce the same text for the same
// password, salt and parameters.
TEST(PasswordHashTest, MatchesReferenceTool) {
  if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "argon2 tool not installed";
  const std::string salt = "0123456789abcdef";
  const std::string password = "reference password 1";
  // printf '%s' adds no newline, which the tool would otherwise hash as part of the password. -m
  // takes a power of two, so 15 means 2^15 = 32768 KiB, the value passed to EncodePassword below.
  // The single quotes hold because the password literal contains none.
  std::string command =
      "printf '%s' '" + password + "' | /usr/bin/argon2 " + salt + " -id -t 3 -m 15 -p 1 -l 32 -e";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  std::string reference;
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) reference += buffer;
  // Reading to the end first lets the tool finish writing; a nonzero exit status fails the test
  // here, before its output is compared.
  ASSERT_EQ(pclose(pipe), 0);
  while (!reference.empty() && reference.back() == '\n') reference.pop_back();

  auto ours = EncodePassword(password, salt, 3, 32768, 1, 32);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, reference);
  EXPECT_EQ(ours->size(), 97u);
}

TEST(PasswordVerifyTest, RefusesMalformedAndOutOfRangeHashes) {
  // A small but accepted cost keeps this table fast.
  auto good = EncodePassword("table password 12", "saltsaltsalt", 1, 8192, 1, 16);
  ASSERT_TRUE(good);
  ASSERT_TRUE(VerifyPassword(*good, "table password 12"));
  const std::string salt = "c2FsdHNhbHRzYWx0";  // "saltsaltsalt", unpadded
  // The key is whatever follows the last "$", here 16 bytes in 22 characters, so altered hashes
  // can carry the real key.
  const std::string key = good->substr(good->rfind('$') + 1);
  auto with = [&](std::string params, std::string s, std::string k) {
    return "$argon2id$v=19$" + params + "$" + s + "$" + k;
  };
  // Shows that the helper rebuilds the good hash exactly, so a refusal below comes from the
  // altered part and not from the way the text is put together.
  ASSERT_EQ(with("m=8192,t=1,p=1", salt, key), *good);

  // The numeric entries sit one step outside each range, such as 8191 and 262145 for m. Entries
  // with an extra parameter, a plus sign or padding keep the right salt and key, so a lenient
  // parser would derive a match and fail the test. Dropping the key leaves five fields, and a
  // trailing "$" makes seven.
  const std::string bad[] = {
      with("m=8191,t=1,p=1", salt, key),
      with("m=262145,t=1,p=1", salt, key),
      with("m=8192,t=0,p=1", salt, key),
      with("m=8192,t=11,p=1", salt, key),
      with("m=8192,t=1,p=0", salt, key),
      with("m=8192,t=1,p=17", salt, key),
      with("m=8192,t=1,p=1,x=1", salt, key),  // a fourth parameter
      with("m=8192,t=1,x=1", salt, key),      // p missing
      with("m=8192,m=8192,t=1", salt, key),   // only two distinct names
      with("m=8192,t=1,p", salt, key),
      with("m=+8192,t=1,p=1", salt, key),
      with("m=4294967296,t=1,p=1", salt, key),
      with("m=8192,t=1,p=1", salt + "=", key),   // padded salt
      with("m=8192,t=1,p=1", salt, key + "="),   // padded key
      with("m=8192,t=1,p=1", "c2FsdA", key),     // 4-byte salt
      with("m=8192,t=1,p=1", salt, "a2V5a2V5"),  // 6-byte key
      "$argon2i$v=19$m=8192,t=1,p=1$" + salt + "$" + key,
      "$argon2id$v=16$m=8192,t=1,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=8192,t=1,p=1$" + salt,
      *good + "$",
      "",
  };
  for (const std::string& hash : bad) {
    EXPECT_FALSE(VerifyPassword(hash, "table password 12")) << hash;
  }
}

// The prefix alone would also fit the fallback text inside DecoyHash; the final match holds only
// when the decoy was really derived from its password.
TEST(PasswordVerifyTest, DecoyHashIsAFullCostHash) {
  const std::string& decoy = DecoyHash();
  EXPECT_EQ(decoy.rfind("$argon2id$v=19$m=32768,t=3,p=1$", 0), 0u);
  EXPECT_EQ(&decoy, &DecoyHash());  // computed once
  EXPECT_TRUE(VerifyPassword(decoy, "quiet-harbor-lantern-meadow"));
}

TEST(DerivationGateTest, BoundsConcurrentHolders) {
  DerivationGate gate(2);
  std::vector<std::thread> threads;
  // Six threads share two slots, and each keeps its slot until its lambda returns, so they pass in
  // at least three rounds of 20 milliseconds. A peak of exactly 2 shows both that the limit held
  // and that two holders overlapped.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto slot = gate.Acquire(base::Context());
      ASSERT_TRUE(slot);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  // Joining comes first so that the counters are final and no thread still uses the gate when it
  // is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(gate.peak(), 2);
  EXPECT_EQ(gate.acquisitions(), 6u);
  EXPECT_GE(DerivationGate::Default().slots(), 1);
}

// A waiter leaves when its caller's context ends, without taking a slot.
TEST(DerivationGateTest, WaitingEndsWithTheCallersContext) {
  DerivationGate gate(1);
  // This thread holds the only slot, so the waits below can end only through their contexts.
  auto held = gate.Acquire(base::Context());
  ASSERT_TRUE(held);

  auto [timed, cancel_timed] = base::WithTimeout(base::Context(), 30 * base::kMillisecond);
  auto late = gate.Acquire(timed);
  cancel_timed();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrDeadlineExceeded));

  auto [canceled, cancel] = base::WithCancel(base::Context());
  // The init-capture gives the thread its own copy of the cancel function; C++17 does not allow a
  // structured binding to be captured directly.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto gone = gate.Acquire(canceled);
  canceller.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrCanceled));

  // A caller already gone takes nothing, even from a free gate.
  { auto released = std::move(*held); }
  // The slot was moved into a temporary scope and released there, so the gate is free and this
  // failure comes from the check on entry.
  EXPECT_FALSE(gate.Acquire(canceled));
  // Still 1: the timed-out, cancelled and refused calls were not counted.
  EXPECT_EQ(gate.acquisitions(), 1u);
  // Succeeds only if the slot really came back; the new one is released at the end of this
  // statement.
  EXPECT_TRUE(gate.Acquire(base::Context()));
}

// Hashing and verifying wait for the process's gate only while the caller's
// context lives; a full gate then reports the context's error, not a
// mismatch.
TEST(DerivationGateTest, PasswordFunctionsStopWaitingWithTheContext) {
  // Must come before the gate is filled, because it needs a slot itself. The low cost keeps the
  // later verifications quick.
  auto hash = EncodePassword("table password 12", "saltsaltsalt", 1, 8192, 1, 16);
  ASSERT_TRUE(hash);
  // Without this, VerifyDecoy below would build the decoy under a default context and wait for
  // slots that this same thread holds.
  DecoyHash();  // computed once, before the gate is filled
  DerivationGate& gate = DerivationGate::Default();
  std::vector<DerivationGate::Slot> all;
  // Takes exactly as many slots as exist; one more Acquire would block for good.
  for (int i = 0; i < gate.slots(); ++i) {
    auto slot = gate.Acquire(base::Context());
    ASSERT_TRUE(slot);
    // The move empties the local slot, so its destructor at the end of each round releases nothing
    // and the vector keeps the gate full.
    all.push_back(std::move(*slot));
  }
  // All three calls share this one deadline: the first waits it out, and the other two find the
  // context already done when they ask for a slot.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30 * base::kMillisecond);
  auto verified = VerifyPassword(ctx, *hash, "table password 12");
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(verified.error().message().rfind("auth: wait for a password derivation: ", 0), 0u);
  base::DeterministicRandom random(1);
  auto hashed = HashPasswordWithRandom("table password 12", &random, ctx);
  ASSERT_FALSE(hashed);
  EXPECT_TRUE(hashed.error().Is(base::ErrDeadlineExceeded));
  auto decoy = VerifyDecoy(ctx, "table password 12");
  ASSERT_FALSE(decoy);
  EXPECT_TRUE(decoy.error().Is(base::ErrDeadlineExceeded));
  cancel();

  // Destroying the slots reopens the gate. The same hash then gives a real answer, and a wrong
  // password is a false value, not an error.
  all.clear();
  auto match = VerifyPassword(base::Context(), *hash, "table password 12");
  ASSERT_TRUE(match);
  EXPECT_TRUE(*match);
  auto mismatch = VerifyPassword(base::Context(), *hash, "table password 13");
  ASSERT_TRUE(mismatch);
  EXPECT_FALSE(*mismatch);
}

}  // namespace
}  // namespace skelmir::auth
