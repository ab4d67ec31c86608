/*
 * Pins down how descriptions are parsed and masked, how the pipe passes data and errors, and how a
 * Multi behaves when its members disagree. The Multi tests build FakeDest members, keep raw
 * pointers to them, and give ownership to a Multi through MakeMulti. They then set up or read the
 * members' objects, ketags and errors through those pointers while the Multi is still in scope.
 * Within a test the steps often build on the state the earlier ones left, so their order matters.
 */
#include "stg/stg.h"

#include <gtest/gtest.h>

#include <thread>

#include "io/pipe.h"
#include "testsupport/fakes.h"

namespace kestro::stg {
namespace {

using testsupport::FakeDest;

// What counts as a scheme: two or more letters and then a colon, given back in the case it was
// written. One letter is not enough, so "c:/x" stays a path, and a digit as in "ab1:x" rules it
// out. An empty result means the text names no scheme.
TEST(Registry, ParseProto) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"vanto:bucket=b", "vanto"}, {"local:base=/x", "local"}, {"/abs/path", ""},
      {"./rel", ""},               {"c:/x", ""},               {"ab1:x", ""},
      {"letters", ""},             {"", ""},                   {"Vanto:x", "Vanto"},
      {":x", ""},
  };
  for (auto& tc : cases) EXPECT_EQ(ParseProto(tc.in), tc.want) << tc.in;
}

// 22 is the number of EINVAL, as the message shows. Sources and destinations are looked up
// separately, so both are tried with a scheme nobody registered.
TEST(Registry, UnregisteredSchemeIsInvalidArgument) {
  std::unique_ptr<proto::Source> s;
  std::unique_ptr<proto::Destination> d;
  EXPECT_EQ(OpenSource("nosuch:x", &s), errors::Errno(22));
  EXPECT_EQ(OpenDest("nosuch:x", &d), errors::Errno(22));
  EXPECT_EQ(OpenDest("nosuch:x", &d).Message(), "invalid argument");
}

// Both "&" and ";" end a secret value, so what follows it stays readable, and a key given twice is
// masked twice. Text without a secret comes back unchanged.
TEST(Registry, RedactHidesSecretKeys) {
  EXPECT_EQ(Redact("vanto:access_key=a&secret_key=CANARY&bucket=b"),
            "vanto:access_key=a&secret_key=***&bucket=b");
  EXPECT_EQ(Redact("vanto:secret_key=CANARY"), "vanto:secret_key=***");
  EXPECT_EQ(Redact("vanto:x=1;secret_key=S1&secret_key=S2"),
            "vanto:x=1;secret_key=***&secret_key=***");
  EXPECT_EQ(Redact("/plain/path"), "/plain/path");
  // The name counts as the parser reads it, however it is spelt.
  for (const char* d : {"vanto:secret%5Fkey=CANARY&bucket=b", "vanto:secret%5fkey=CANARY",
                        "vanto:%73ecret_key=CANARY", "vanto:SECRET_KEY=CANARY",
                        "secret_key=CANARY", "vanto:a=1&secret_key=CANARY&secret_key"}) {
    // Two checks are needed: the secret must be gone, and the mask must be there, so that a result
    // which merely lost the parameter does not pass. The last input ends in a bare secret_key
    // without a value, which must not disturb the masking of the one before it.
    std::string r = Redact(d);
    EXPECT_EQ(r.find("CANARY"), std::string::npos) << d << " -> " << r;
    EXPECT_NE(r.find("=***"), std::string::npos) << d;
  }
  // "=" forgotten: the name runs into the secret, and none of it is shown.
  EXPECT_EQ(Redact("vanto:a=1&secret_keyCANARY&b=2"), "vanto:a=1&***&b=2");
}

// The key counts as a parameter name after a scheme, in whichever member of a ";" list it stands
// and however it is escaped. Inside a value, as in "my-secret_key-bucket", or in a plain path it
// does not count.
TEST(Registry, ASecretKeyInADescriptionIsTold) {
  struct {
    const char* desc;
    bool carries;
  } cases[] = {
      {"vanto:access_key=a&secret_key=S&bucket=b", true},
      {"vanto:bucket=b&SECRET%5FKEY=S", true},
      {"/data/dst;vanto:bucket=b&secret_key=S", true},
      {"vanto:access_key=a&bucket=b", false},
      {"vanto:bucket=my-secret_key-bucket", false},
      {"/home/me/secret_key=x", false},
      {"local:base=/x/secret_key", false},
  };
  for (auto& c : cases) EXPECT_EQ(CarriesSecretKey(c.desc), c.carries) << c.desc;
  // User info in an endpoint URL is masked up to the "@" while the host stays legible; a URL
  // without user info is left alone.
  EXPECT_EQ(Redact("vanto:bucket=b&rs_host=http://user:PASSWORD@h:1&up_host=http://h:2"),
            "vanto:bucket=b&rs_host=http://***@h:1&up_host=http://h:2");
}

// The reader has to run in its own thread before the first Write, which waits for its bytes to be
// taken. CloseWrite must come before join: ReadAll returns at the end of the data, so joining
// first would wait for ever.
TEST(Pipe, WriteWaitsForTheReaderAndCloseCarriesErrors) {
  io::Pipe p;
  std::string got;
  std::thread reader([&] { io::ReadAll(p.reader(), &got); });
  size_t w = 0;
  EXPECT_FALSE(p.writer().Write("hello ", 6, &w));
  EXPECT_EQ(w, 6u);
  EXPECT_FALSE(p.writer().Write("world", 5, &w));
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(got, "hello world");

  // An error given at one end comes out at the other: CloseRead's at the writer, CloseWrite's at
  // the reader. No thread is needed here, since a closed end answers at once instead of waiting.
  io::Pipe q;
  q.CloseRead(errors::New("member failed"));
  EXPECT_EQ(q.writer().Write("x", 1, &w).Message(), "member failed");
  io::Pipe r;
  r.CloseWrite(errors::Errno(EIO));
  char buf[4];
  size_t n = 0;
  EXPECT_EQ(r.reader().Read(buf, 4, &n), errors::Errno(EIO));
}

// A destination that fails at once, before reading anything.
std::unique_ptr<FakeDest> Failing() {
  auto d = std::make_unique<FakeDest>();
  d->putErr = errors::New("boom");
  d->failImmediately = true;
  return d;
}

// A vector of FakeDest pointers does not convert to one of Destination pointers, so the members
// are moved over one by one. Afterwards the Multi owns them; a test that wants to look at a member
// must take its raw pointer before this call.
Multi MakeMulti(std::vector<std::unique_ptr<FakeDest>> ds) {
  std::vector<std::unique_ptr<proto::Destination>> m;
  for (auto& d : ds) m.push_back(std::move(d));
  return Multi(std::move(m));
}

TEST(Multi, SecondMemberFailingAtOnceStillDeliversToTheFirst) {
  auto first = std::make_unique<FakeDest>();
  auto* firstPtr = first.get();
  std::vector<std::unique_ptr<FakeDest>> ds;
  ds.push_back(std::move(first));
  ds.push_back(Failing());
  Multi m = MakeMulti(std::move(ds));
  // 3145745 bytes, an odd number, so no buffer of even size divides it without a shorter last
  // piece.
  std::string data(3 * 1024 * 1024 + 17, 'z');
  io::StringReader r(data);
  Error err = m.Put("k", r, static_cast<int64_t>(data.size()), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "partial ok");
  // The message alone could come from another error; the root cause is what calling code compares
  // with ErrPartialOK.
  EXPECT_EQ(errors::Err(err), ErrPartialOK());
  // Told as a person reads it: where it went, where not and why; nothing
  // of the list's own bookkeeping.
  EXPECT_NE(errors::Detail(err).find("copied to dest/; failed at dest/: boom"), std::string::npos)
      << errors::Detail(err);
  EXPECT_EQ(errors::Detail(err).find("writers:"), std::string::npos) << errors::Detail(err);
  EXPECT_EQ(errors::Detail(err).find("<nil>"), std::string::npos) << errors::Detail(err);
  // The whole content must have arrived, not just the part sent before the second member gave up.
  EXPECT_EQ(firstPtr->objects["k"], data);
}

// Yields the letter a in pieces of at most 4096 bytes, then fails with EIO. The total is tested
// before a piece is made, so it may pass 100000: with large buffers, 24 reads give 98304 bytes,
// the 25th makes 102400, and the 26th fails.
class FailingReader : public io::Reader {
 public:
  Error Read(char* p, size_t n, size_t* got) override {
    if (sent_ >= 100000) {
      *got = 0;
      return errors::Errno(EIO);
    }
    size_t k = std::min<size_t>(n, 4096);
    std::memset(p, 'a', k);
    sent_ += k;
    *got = k;
    return {};
  }
  size_t sent_ = 0;
};

// A source that breaks midway must not look like one that ended. An object stored at either member
// would mean that it took the shortened data for the whole, and a put count of 1 shows that each
// was started once and not tried again.
TEST(Multi, SourceReadErrorReachesEveryMember) {
  std::vector<std::unique_ptr<FakeDest>> ds;
  ds.push_back(std::make_unique<FakeDest>());
  ds.push_back(std::make_unique<FakeDest>());
  auto* a = ds[0].get();
  auto* b = ds[1].get();
  Multi m = MakeMulti(std::move(ds));
  FailingReader r;
  Error err = m.Put("k", r, 0, "");
  EXPECT_EQ(err, errors::Errno(EIO)) << "returned unchanged";
  EXPECT_TRUE(a->objects.empty());
  EXPECT_TRUE(b->objects.empty());
  EXPECT_EQ(a->puts, 1);
  EXPECT_EQ(b->puts, 1);
}

TEST(Multi, DeleteMoveKetagEigen) {
  std::vector<std::unique_ptr<FakeDest>> ds;
  ds.push_back(std::make_unique<FakeDest>());
  ds.push_back(std::make_unique<FakeDest>());
  auto* a = ds[0].get();
  auto* b = ds[1].get();
  Multi m = MakeMulti(std::move(ds));
  EXPECT_EQ(m.Eigen(), "dest;dest");
  EXPECT_EQ(m.DisplayBase(), "");
  EXPECT_EQ(m.Delete("absent"), proto::ErrNoSuchEntry())
      << "no member holds it: missing, as at one destination";
  a->objects["half"] = "1";
  EXPECT_FALSE(m.Delete("half")) << "held by one member only: deleted";
  // Here a holds the object and can delete it while b answers EIO, so the result is a partial
  // success. Once a fails too, its EACCES is reported and not b's EIO.
  a->objects["k"] = "1";
  b->deleteErr = errors::Errno(EIO);
  Error err = m.Delete("k");
  EXPECT_EQ(err.Message(), "partial ok");
  a->deleteErr = errors::Errno(EACCES);
  err = m.Delete("k");
  EXPECT_EQ(err.Message(), "permission denied") << "all failed: the first member's error";
  EXPECT_TRUE(m.Move("x", "y")) << "a missing source counts as a failure";
  // An etag is given only when the members agree: E at a alone gives an empty string, E at both
  // gives E, and E beside F gives kEtagDiffers.
  a->ketags["k"] = "E";
  EXPECT_EQ(m.Ketag("k"), "");
  b->ketags["k"] = "E";
  EXPECT_EQ(m.Ketag("k"), "E");
  b->ketags["k"] = "F";
  EXPECT_EQ(m.Ketag("k"), proto::Destination::kEtagDiffers)
      << "held by every member, not the same: it differs, it is not missing";
  b->ketags.erase("k");
  EXPECT_EQ(m.Ketag("k"), "") << "a member holds none: missing";
}

// A move a killed run made at one member only: told of it, the list takes
// each member's own copy for the proof and finishes the move where it was
// not made; a member that holds neither name is not taken as done.
TEST(Multi, AMoveMadeInPartBeforeACrashIsProvenAndFinished) {
  std::vector<std::unique_ptr<FakeDest>> ds;
  for (int i = 0; i < 3; i++) ds.push_back(std::make_unique<FakeDest>());
  auto* a = ds[0].get();
  auto* b = ds[1].get();
  auto* c = ds[2].get();
  Multi m = MakeMulti(std::move(ds));
  // The state after the interrupted move: a has finished it and holds only the new name, while b
  // and c still hold only the old one.
  a->objects["new"] = "bytes";
  a->ketags["new"] = "E";
  b->objects["old"] = "bytes";
  b->ketags["old"] = "E";
  c->objects["old"] = "bytes";
  c->ketags["old"] = "E";
  std::vector<std::string> etags;
  m.MoveSourceKetags({"old"}, &etags);
  EXPECT_EQ(etags, std::vector<std::string>{""}) << "the first member lacks the old copy";
  // The second pair is held by no member under either name, so being told of it must not produce
  // an etag.
  m.MovedBefore({{"old", "new"}, {"never", "made"}});
  // For "old" the proof now comes from a's copy under "new" and from the copies b and c still hold
  // under "old"; all three say E.
  m.MoveSourceKetags({"old", "never"}, &etags);
  EXPECT_EQ(etags, (std::vector<std::string>{"E", ""}));
  // Without the MovedBefore call, a's missing source would count as a failure, as in the test
  // above.
  EXPECT_FALSE(m.Move("old", "new"));
  for (auto* d : {a, b, c}) {
    EXPECT_EQ(d->objects.count("new"), 1u);
    EXPECT_EQ(d->objects.count("old"), 0u);
  }
}

// A move onto a name that one member still holds a copy of (an upload of
// it cut short there) and the others do not: made where it can be, and
// where the copy is in the way, that outdated copy makes room. Where every
// member refuses, the refusal is the engine's to handle, and nothing is
// deleted here.
TEST(Multi, AMoveRefusedAtSomeMembersForACopyInTheWayIsFinishedThere) {
  std::vector<std::unique_ptr<FakeDest>> ds;
  for (int i = 0; i < 2; i++) ds.push_back(std::make_unique<FakeDest>());
  auto* a = ds[0].get();
  auto* b = ds[1].get();
  for (auto* d : {a, b}) {
    // Makes the fake refuse a move onto a name it already holds, so what happens next depends on
    // which members hold the target.
    d->moveRefusesTaken = true;
    d->objects["spare"] = "moved bytes";
  }
  b->objects["name"] = "half an upload";
  Multi m = MakeMulti(std::move(ds));
  // At a the name is free and the move goes through; b refuses until its half upload is removed.
  // Success is expected only because one member could make the move.
  EXPECT_FALSE(m.Move("spare", "name"));
  for (auto* d : {a, b}) {
    EXPECT_EQ(d->objects["name"], "moved bytes");
    EXPECT_EQ(d->objects.count("spare"), 0u);
  }
  // A later move from the same name is not taken for this one.
  a->objects["spare"] = "next";
  b->objects["spare"] = "next";
  EXPECT_FALSE(m.Move("spare", "other"));
  EXPECT_EQ(a->objects["other"], "next");
  EXPECT_EQ(b->objects["other"], "next");

  // Now the target exists at both members, so no member has made the move and neither copy of y
  // may be removed.
  for (auto* d : {a, b}) {
    d->objects["x"] = "x";
    d->objects["y"] = "y";
  }
  EXPECT_TRUE(proto::IsEntryExists(m.Move("x", "y"))) << "refused everywhere: told as it is";
  EXPECT_EQ(a->objects["y"], "y");
  EXPECT_EQ(b->objects["y"], "y");
}

TEST(Multi, OpenMultiDestNamesTheFailingPieceWithoutItsSecret) {
  // The registration goes into the registry that OpenMultiDest looks schemes up in, so it must
  // come before the first description that uses it.
  RegisterDest("fakeok", [](const std::string&, std::unique_ptr<proto::Destination>* out) {
    *out = std::make_unique<FakeDest>();
    return Error();
  });
  std::unique_ptr<proto::Destination> d;
  ASSERT_FALSE(OpenMultiDest("fakeok:a", &d));
  EXPECT_EQ(d->Eigen(), "dest") << "a single destination is not wrapped";
  ASSERT_FALSE(OpenMultiDest("fakeok:a;fakeok:b", &d));
  EXPECT_EQ(d->Eigen(), "dest;dest");
  RegisterDest("fakebad", [](const std::string&, std::unique_ptr<proto::Destination>*) {
    return errors::Errno(22);
  });
  // The first member opens and the second is refused by its creator. The detail has to name the
  // refused piece, but in its masked form.
  Error err = OpenMultiDest("fakeok:a;fakebad:secret_key=CANARY", &d);
  ASSERT_TRUE(err);
  std::string detail = errors::Detail(err);
  EXPECT_NE(detail.find("OpenDest failed: fakebad:secret_key=***"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("CANARY"), std::string::npos);
  // A member that names no driver is not even echoed: it may be a secret's tail.
  err = OpenMultiDest("fakeok:a;nosuch:CANARY", &d);
  ASSERT_TRUE(err);
  detail = errors::Detail(err);
  // The position in the list stands in for the text, which is enough to find the bad member.
  EXPECT_NE(detail.find("destination 2 of 2 in the list is neither"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("CANARY"), std::string::npos);
}

}  // namespace
}  // namespace kestro::stg
