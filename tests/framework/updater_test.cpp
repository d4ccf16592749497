// The updater against a local HTTPS update server (certificate made by the
// openssl tool, packages signed with a test minisign key).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <httplib.h>

#include "framework/updater.hpp"
#include "minisign_signer.hpp"

namespace fs = std::filesystem;
namespace up = framework::updater;
using testing_minisign::b64;
using testing_minisign::Signer;

namespace {

// Runs a shell command and returns its standard output. The exit status is dropped, so a failed
// command shows only as empty output or a missing file, which callers have to check themselves.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& s, bool exec = false) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is closed at the end of this statement, so the content is on file before
  // the mode is changed or the program is run.
  std::ofstream(p, std::ios::binary) << s;
  if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A program folder whose "app" prints its version.
std::string make_package(const fs::path& work, const std::string& version, std::size_t filler = 0) {
  fs::path dir = work / ("pkg-" + version);
  fs::remove_all(dir);
  write_file(dir / "app", "#!/bin/sh\necho " + version + "\n", true);
  // Random bytes hardly compress, so the archive stays about as large as the filler and takes real
  // time to send and unpack.
  if (filler) run("head -c " + std::to_string(filler) + " /dev/urandom > " + (dir / "data.bin").string());
  fs::path tgz = work / ("pkg-" + version + ".tar.gz");
  // Packs the content of the folder and not the folder itself, so app sits at the top of the
  // archive.
  run("tar -czf " + tgz.string() + " -C " + dir.string() + " .");
  return read_file(tgz);
}

// Gives each test a fresh work folder, its own certificate and HTTPS server, and an install root
// where 8.17.5 is already running. Tests call offer() to publish a release and running_version()
// to see what a user would start.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("tolva-updater-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    cert_ = work_ / "cert.pem";
    key_ = work_ / "key.pem";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key_.string() + " -out " + cert_.string() + " 2>/dev/null");
    // run() reports no failure, so a missing or failing openssl tool is caught here.
    ASSERT_TRUE(fs::exists(cert_));
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get(R"(/api/updates/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      asked_ = req.path;
      // A null manifest, the state before the first offer(), is answered with 204: no update.
      if (manifest_.is_null()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest_.dump(), "application/json");
    });
    server_->Get(R"(/moved(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      res.status = 302;
      // The group holds the rest of the path with its slash: /moved/pkg.tar.gz goes to
      // redirect_base_ + "/pkg.tar.gz".
      res.set_header("Location", redirect_base_ + req.matches[1].str());
    });
    server_->Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      res.set_content(package_, "application/gzip");
    });
    // The system picks a free port. It must be known before the endpoint setting and the manifest
    // URL are built from it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    settings_.endpoint =
        "https://127.0.0.1:" + std::to_string(port_) + "/api/updates/{{target}}/{{arch}}/{{current_version}}";
    settings_.pubkey = signer_.public_key_setting();
    // Makes the client accept the self-made certificate, which the system store does not know.
    settings_.ca_file = cert_.string();

    root_ = work_ / "install";
    // Calls install directly, without download, so this first package needs no signature.
    ASSERT_TRUE(up::install(root_, update_for("8.17.5"), bytes(make_package(work_, "8.17.5"))));
  }
  void TearDown() override {
    // listen_after_bind returns only after stop(), so a join before it would hang. The folder goes
    // last, when no server thread is left.
    server_->stop();
    thread_.join();
    fs::remove_all(work_);
  }

  static framework::Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }
  // Sets the version alone. Tests that need the newer-than-running check in install fill in
  // current_version themselves.
  up::Update update_for(const std::string& v) {
    up::Update u;
    u.version = v;
    return u;
  }
  void offer(const std::string& version, const std::string& package, const std::string& signature) {
    // Package and manifest change under one lock, so no single handler sees a half-made change.
    std::lock_guard l(mu_);
    package_ = package;
    manifest_ = framework::Json{{"version", version},
                                {"notes", "fixes"},
                                {"pub_date", "2026-12-01T00:00:00Z"},
                                {"url", "https://127.0.0.1:" + std::to_string(port_) + "/pkg.tar.gz"},
                                {"signature", b64(signature)}};
  }
  // Starts the program through the current link, as a user would. Standard error is included, so a
  // program that cannot start gives a text that matches no version.
  std::string running_version() { return run((root_ / "current" / "app").string() + " 2>&1"); }
  // The signature a release gets: its trusted comment names the version.
  std::string sign_as(const std::string& package, const std::string& version) {
    // The fields of the trusted comment are separated by tabs, and the updater reads the version
    // from its own field. The cast only views the same characters as bytes.
    return signer_.sign(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()), true,
        "timestamp:1800000000\tfile:package.tar.gz\tversion:" + version);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  fs::path work_, cert_, key_, root_;
  Signer signer_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Server threads and the test share the fields below, so handlers hold this while they use the
  // manifest, the package, the asked path or the redirect base.
  std::mutex mu_;
  framework::Json manifest_;
  std::string package_, asked_;
  std::string redirect_base_;  // where /moved/<rest> sends a client
  up::Settings settings_;
};

TEST_F(UpdaterTest, FindsDownloadsVerifiesAndInstallsTheNewVersion) {
  const std::string pkg = make_package(work_, "9.0.1", 3 << 20);
  offer("9.0.1", pkg, sign_as(pkg, "9.0.1"));
  auto found = up::check(settings_, "8.17.5");
  ASSERT_TRUE(found) << found.error();
  // Two layers: the outer result says whether the check worked, the inner one whether there is an
  // update. Hence **found for the update itself.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "9.0.1");
  EXPECT_EQ(asked_.rfind("/api/updates/linux/", 0), 0u) << asked_;
  // The last path segment is the version passed to check, which shows that {{current_version}} was
  // filled in.
  EXPECT_EQ(asked_.substr(asked_.rfind('/')), "/8.17.5");
  EXPECT_NE(asked_.find("/linux/"), std::string::npos);

  std::vector<std::string> events;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  auto body = up::download(settings_, **found,
                           {[&](std::optional<std::uint64_t> n) { events.push_back("Started"), length = n; },
                            [&](std::uint64_t n) {
                              // Runs of Progress are folded into one entry, because the number of
                              // chunks depends on the network. back() needs an entry to look at,
                              // so Started must have come first.
                              if (events.back() != "Progress") events.push_back("Progress");
                              received += n;
                            },
                            [&] { events.push_back("Finished"); }});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(length, pkg.size());
  EXPECT_EQ(received, pkg.size());

  // Still the old version: downloading alone changes nothing that is installed.
  ASSERT_EQ(running_version(), "8.17.5\n");
  ASSERT_TRUE(up::install(root_, **found, *body));
  EXPECT_EQ(running_version(), "9.0.1\n");
  // The link target is compared as stored. It is relative, so it does not depend on where the
  // install root lies.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions/9.0.1"));
  EXPECT_TRUE(fs::exists(root_ / "versions" / "8.17.5" / "app"));  // the old one stays until it is not running

  // Now current: nothing newer on offer.
  auto again = up::check(settings_, "9.0.1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->has_value());
}

TEST_F(UpdaterTest, NoUpdateAnswers) {
  auto none = up::check(settings_, "8.17.5");  // 204
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  const std::string pkg = make_package(work_, "8.17.4");
  offer("8.17.4", pkg, signer_.sign(pkg));
  // An older version on offer is a normal answer with no update in it, not an error.
  auto older = up::check(settings_, "8.17.5");
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(older->has_value());
  // The version becomes a folder name under versions, so one with path parts must fail as an error
  // and not pass as "no update".
  offer("../../etc", pkg, signer_.sign(pkg));
  EXPECT_FALSE(up::check(settings_, "8.17.5"));
}

TEST_F(UpdaterTest, ServerCertificateIsVerified) {
  auto untrusted = settings_;
  untrusted.ca_file.clear();  // the system store does not know the test certificate
  auto r = up::check(untrusted, "8.17.5");
  EXPECT_FALSE(r);
  auto plain = settings_;
  plain.endpoint = "http://127.0.0.1:1/api/updates/{{target}}/{{arch}}/{{current_version}}";
  auto p = up::check(plain, "8.17.5");
  ASSERT_FALSE(p);
  // The message has to be about the scheme. A connection error would mean the client had already
  // tried plain http.
  EXPECT_NE(p.error().find("not an https URL"), std::string::npos);
}

TEST_F(UpdaterTest, BadSignaturesAreRefusedAndTheRunningVersionStays) {
  const std::string pkg = make_package(work_, "9.0.1");
  std::string tampered = pkg;
  // Flips one bit in the middle and keeps the size, so only the signature can give the change
  // away.
  tampered[tampered.size() / 2] ^= 0x01;
  Signer stranger;
  struct {
    const char* name;
    std::string served;
    std::string signature;
    // Part of the expected message. A signature that cannot be read at all is told apart from one
    // that reads well but does not match.
    const char* error;
  } cases[] = {
      {"signed by another key", pkg, stranger.sign(pkg), "package refused"},
      {"one byte changed after signing", tampered, sign_as(pkg, "9.0.1"), "package refused"},
      {"garbage signature", pkg, "untrusted comment: x\nnot a signature\n", "package signature"},
  };
  for (const auto& c : cases) {
    offer("9.0.1", c.served, c.signature);
    auto found = up::check(settings_, "8.17.5");
    // check succeeds even with a bad signature, since the signature is judged against the package
    // in download.
    ASSERT_TRUE(found && found->has_value()) << c.name;
    // Empty callbacks are allowed: a caller need not follow the progress.
    auto body = up::download(settings_, **found, {});
    ASSERT_FALSE(body) << c.name;
    EXPECT_NE(body.error().find(c.error), std::string::npos) << c.name << ": " << body.error();
    EXPECT_EQ(running_version(), "8.17.5\n") << c.name;
  }
}

TEST_F(UpdaterTest, AKillDuringInstallLeavesARunnableProgram) {
  // 24 MiB makes unpacking last long enough for the kill to land in the middle of it.
  const std::string pkg = make_package(work_, "9.0.1", 24 << 20);
  auto update = update_for("9.0.1");
  // Prepared before the fork, so the child has nothing to do but install.
  const auto package = bytes(pkg);
  pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit and so skips the fixture's teardown, which would delete the
    // folder the parent still tests.
    auto ok = up::install(root_, update, package);
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  // Kill once unpacking has begun.
  bool staging = false;
  // Looks about once a millisecond, up to 20000 times, for the folder that install unpacks into.
  // If it is never seen, the check after the kill fails and the test does not pass by luck.
  for (int i = 0; i < 20000 && !staging; ++i) {
    for (auto& e : fs::directory_iterator(root_ / "versions"))
      if (e.path().filename().string().rfind(".staging-", 0) == 0) staging = true;
    if (!staging) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone before the folder is examined and the next install
  // starts.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(staging);
  const auto v = running_version();
  // The kill may land before or after the switch, so either version is right. Empty output or a
  // shell error would mean a half-made install.
  EXPECT_TRUE(v == "8.17.5\n" || v == "9.0.1\n") << v;
  // A later attempt completes over the leftovers.
  ASSERT_TRUE(up::install(root_, update, package));
  EXPECT_EQ(running_version(), "9.0.1\n");
}

// A redirect to plain http is never followed, for the manifest or the package;
// one that stays on https still is.
TEST_F(UpdaterTest, RedirectsNeverLeaveHttps) {
  const std::string pkg = make_package(work_, "9.0.1");
  offer("9.0.1", pkg, sign_as(pkg, "9.0.1"));
  // It offers exactly what the HTTPS server offers, so a client that followed the redirect would
  // succeed. The failures below can then come only from refusing to follow.
  httplib::Server plain;  // serves the same manifest and package without TLS
  plain.Get(R"(/api/updates/(.*))", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu_);
    res.set_content(manifest_.dump(), "application/json");
  });
  plain.Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu_);
    res.set_content(package_, "application/gzip");
  });
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string http_base = "http://127.0.0.1:" + std::to_string(plain_port);

  redirect_base_ = http_base;
  auto moved = settings_;
  // The first hop is still https and passes the scheme check. Only the Location header points to
  // plain http.
  moved.endpoint = url("/moved/api/updates/{{target}}/{{arch}}/{{current_version}}");
  auto found = up::check(moved, "8.17.5");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("redirected away from https"), std::string::npos) << found.error();

  // Gets a valid update over the direct endpoint, so that below only the package request is
  // redirected.
  auto update = up::check(settings_, "8.17.5");
  ASSERT_TRUE(update && update->has_value());
  auto u = **update;
  u.url = url("/moved/pkg.tar.gz");
  auto body = up::download(settings_, u, {});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().find("redirected away from https"), std::string::npos) << body.error();

  // url("") is the server's https base with no path, so /moved/pkg.tar.gz now leads to /pkg.tar.gz
  // on the same server.
  redirect_base_ = url("");  // https to https
  body = up::download(settings_, u, {});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), pkg.size());
  EXPECT_EQ(running_version(), "8.17.5\n");
  // The server must stop before the join, and both must happen before plain goes out of scope.
  plain.stop();
  plain_thread.join();
}

// The signature's trusted comment names the version; the manifest's label
// must agree, and it must be newer than the running one.
TEST_F(UpdaterTest, TheSignedVersionDecides) {
  const std::string old_pkg = make_package(work_, "8.17.5");
  const std::string new_pkg = make_package(work_, "9.0.1");
  // The signatures all come from the right key, so each refusal rests on the version alone. In the
  // case of 8.17.4 label and signature agree, which leaves only the comparison with the running
  // version to refuse it.
  struct {
    const char* name;
    std::string offered;  // the manifest's version
    std::string current;
    std::string package;
    std::string signature;
    const char* error;
  } cases[] = {
      {"8.17.5 labelled 9.0.1", "9.0.1", "8.17.5", old_pkg, sign_as(old_pkg, "8.17.5"),
       "signed as version 8.17.5, offered as 9.0.1"},
      {"no version signed", "9.0.1", "8.17.5", new_pkg, signer_.sign(new_pkg), "names no version"},
      {"older than the running one", "8.17.4", "8.17.5", old_pkg, sign_as(old_pkg, "8.17.4"),
       "not newer than the running 8.17.5"},
      {"the running one again", "8.17.5", "8.17.5", old_pkg, sign_as(old_pkg, "8.17.5"),
       "not newer than the running 8.17.5"},
  };
  for (const auto& c : cases) {
    // Called for the package it puts on the server. The manifest is not fetched in this test.
    offer(c.offered, c.package, c.signature);
    // Built by hand, because check would hand out no update for a version that is not newer, and
    // download has to refuse it on its own.
    up::Update u;
    u.version = c.offered;
    u.current_version = c.current;
    u.url = url("/pkg.tar.gz");
    u.signature = b64(c.signature);
    auto body = up::download(settings_, u, {});
    ASSERT_FALSE(body) << c.name;
    EXPECT_NE(body.error().find(c.error), std::string::npos) << c.name << ": " << body.error();
    EXPECT_EQ(running_version(), "8.17.5\n") << c.name;
  }
  // Nor does install take a version that is not newer.
  up::Update older = update_for("8.17.4");
  // With the running version filled in, install compares for itself and does not rely on check or
  // download having done so.
  older.current_version = "8.17.5";
  EXPECT_FALSE(up::install(root_, older, bytes(old_pkg)));
  EXPECT_EQ(running_version(), "8.17.5\n");
  // The refusal must leave no version folder behind.
  EXPECT_FALSE(fs::exists(root_ / "versions" / "8.17.4"));
}

TEST(Updater, SignedPackageVersion) {
  // A field counts only if it starts with "version:" and the rest is a plain dotted number:
  // "xversion:9.0.1" and a trailing space both fail. Two version fields give no answer, even
  // though each alone would be valid.
  struct {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"timestamp:1800000000\tfile:package.tar.gz\tversion:9.0.1", "9.0.1"},
      {"version:10.2", "10.2"},
      {"timestamp:1800000000\tfile:package.tar.gz", std::nullopt},
      {"version:9.0.1\tversion:9.0.2", std::nullopt},  // two claims
      {"version:../../etc", std::nullopt},
      {"version:9.0.1 ", std::nullopt},
      {"version:", std::nullopt},
      {"xversion:9.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(up::signed_package_version(c.comment), c.version) << c.comment;
}

// Packages (signed, newer) whose program or any entry is a link leading out
// of the version folder: refused, the running version stays.
TEST_F(UpdaterTest, PackagesWithEscapingLinksAreRefused) {
  struct {
    const char* name;
    std::string build;  // shell commands run in the package folder
    // The program must be a real file, so even a link to a file inside is refused. Other links are
    // judged by where they lead: d/../../.. starts in a/b, goes up to a, then to the version
    // folder, then one above it. In the last case x leads to lib/v1/x, which does not exist but
    // lies inside, and that is enough.
    bool ok;
  } cases[] = {
      {"program links to a system program", "ln -s /bin/sh app", false},
      {"program links inside", "printf '#!/bin/sh\\necho 9.0.1\\n' > real && chmod +x real && ln -s real app", false},
      {"entry climbs out", "mkdir lib && ln -s ../../../../../../etc lib/etc", false},
      {"entry is absolute", "ln -s /etc/passwd passwd", false},
      {"entry through a linked folder", "mkdir -p a/b && ln -s a/b d && ln -s d/../../.. up", false},
      {"entries that stay inside", "mkdir -p lib/v1 && ln -s v1 lib/current && ln -s lib/current/x x", true},
  };
  // The accepted case has to stay last. Once 9.0.1 is installed, the checks for a running 8.17.5
  // would fail.
  for (const auto& c : cases) {
    const fs::path dir = work_ / "evil";
    // remove_all deletes a link itself and does not follow it, so links to /etc from the case
    // before do no harm.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Commands that mention " app" make their own program. The others get a normal one, so that
    // only their link can be the reason for a refusal.
    if (c.build.find(" app") == std::string::npos) write_file(dir / "app", "#!/bin/sh\necho 9.0.1\n", true);
    run("cd " + dir.string() + " && " + c.build);
    run("tar -czf " + (work_ / "evil.tar.gz").string() + " -C " + dir.string() + " .");
    auto update = update_for("9.0.1");
    update.current_version = "8.17.5";
    auto done = up::install(root_, update, bytes(read_file(work_ / "evil.tar.gz")));
    EXPECT_EQ(bool(done), c.ok) << c.name << ": " << (done ? "" : done.error());
    if (c.ok) {  // the last case
      EXPECT_EQ(running_version(), "9.0.1\n");
      continue;
    }
    EXPECT_EQ(running_version(), "8.17.5\n") << c.name;
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "versions" / "9.0.1"))) << c.name;
  }
}

// Two installs at once (the page's two roads, or two processes): one runs
// after the other and the program is whole.
TEST_F(UpdaterTest, InstallsRunOneAtATime) {
  // 8 MiB keeps the first install busy long enough for the second to arrive while it runs.
  const auto package = bytes(make_package(work_, "9.0.1", 8 << 20));
  auto update = update_for("9.0.1");
  update.current_version = "8.17.5";
  std::atomic<int> ok{0};
  // One slot per thread, so the two can write their errors without a lock.
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto r = up::install(root_, update, package);
      if (r)
        ++ok;
      else
        errors[i] = r.error();
    });
  for (auto& t : threads) t.join();
  // The second install finds 9.0.1 already there and must still succeed. Its update names 8.17.5
  // as the running version, so 9.0.1 still counts as newer.
  EXPECT_EQ(ok, 2) << errors[0] << errors[1];
  EXPECT_EQ(running_version(), "9.0.1\n");
  EXPECT_EQ(fs::file_size(root_ / "versions" / "9.0.1" / "data.bin"), 8u << 20);
  // A staging folder left here would mean that one install did not clean up, or that the two got
  // in each other's way.
  for (auto& e : fs::directory_iterator(root_ / "versions"))
    EXPECT_EQ(e.path().filename().string().rfind(".staging-", 0), std::string::npos) << e.path();
}

// Once the new version has started, only it and the one before it are kept.
TEST_F(UpdaterTest, OldVersionsGoOnceTheNewOneStarted) {
  // With 8.17.5 from the fixture this makes four versions. 8.9.0 goes in after 8.17.6 because
  // update_for leaves the running version unset.
  for (const char* v : {"8.17.6", "8.9.0", "9.0.1"})
    ASSERT_TRUE(up::install(root_, update_for(v), bytes(make_package(work_, v))));
  fs::create_directories(root_ / "versions" / "notes");  // not a version: stays
  // Started from an older folder by hand: nothing goes.
  auto none = up::remove_old_versions(root_, "8.17.6");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  auto removed = up::remove_old_versions(root_, "9.0.1");
  ASSERT_TRUE(removed) << removed.error();
  // "The one before" goes by version number and not by time of install: 8.9.0 was installed right
  // before 9.0.1, yet 8.17.6 is the one kept.
  EXPECT_EQ(*removed, (std::vector<std::string>{"8.17.5", "8.9.0"}));  // 8.9 < 8.17
  // A set, because a directory is listed in no fixed order.
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(root_ / "versions")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"8.17.6", "9.0.1", "notes"}));
  EXPECT_EQ(running_version(), "9.0.1\n");
}

TEST(Updater, EndpointAndVersions) {
  EXPECT_EQ(up::fill_endpoint("https://u.example/api/updates/{{target}}/{{arch}}/{{current_version}}", "linux",
                              "x86_64", "8.17.5"),
            "https://u.example/api/updates/linux/x86_64/8.17.5");
  EXPECT_TRUE(up::version_newer("9.0.1", "8.17.5"));
  // Parts compare as numbers: 10 is more than 9, though as text "10" would sort first. For the
  // same reason 8.9 is older than 8.17.5, and when all shared parts are equal the longer version
  // is newer.
  EXPECT_TRUE(up::version_newer("8.17.10", "8.17.9"));
  EXPECT_FALSE(up::version_newer("8.17.5", "8.17.5"));
  EXPECT_FALSE(up::version_newer("8.9", "8.17.5"));
  EXPECT_TRUE(up::version_newer("8.17.5.1", "8.17.5"));
  // The root is found from the layout <root>/versions/<version>/app. A program outside such a
  // layout has no install root.
  EXPECT_EQ(up::install_root("/opt/tolva/versions/8.17.5/app"), fs::path("/opt/tolva"));
  EXPECT_EQ(up::install_root("/usr/bin/app"), std::nullopt);
  // Autostart and relaunch name the program through `current`.
  EXPECT_EQ(up::stable_program("/opt/tolva/versions/8.17.5/app"), fs::path("/opt/tolva/current/app"));
  // Outside the layout there is no current link to go through, so the path comes back unchanged.
  EXPECT_EQ(up::stable_program("/home/u/build/src/tolva"), fs::path("/home/u/build/src/tolva"));
}

// The environment may move the endpoint (https only) but never the key.
TEST(Updater, EndpointOverride) {
  const framework::Json conf = {{"updater",
                                 {{"endpoints", {"https://u.example/{{current_version}}"}},
                                  {"pubkey", "configured-key"},
                                  {"caFile", "/etc/ca.pem"}}}};
  ::unsetenv("TOLVA_UPDATER_ENDPOINT");
  // The variable is cleared first, so a value inherited from the shell cannot change what the
  // configuration gives.
  EXPECT_EQ(up::settings_from(conf)->endpoint, "https://u.example/{{current_version}}");
  ::setenv("TOLVA_UPDATER_ENDPOINT", "https://127.0.0.1:4443/api/{{current_version}}", 1);
  auto s = up::settings_from(conf);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoint, "https://127.0.0.1:4443/api/{{current_version}}");
  EXPECT_EQ(s->pubkey, "configured-key");
  ::setenv("TOLVA_UPDATER_ENDPOINT", "http://127.0.0.1:4443/api", 1);
  // A plain http override makes the settings fail as a whole. They do not fall back to the
  // configured endpoint, which would hide the mistake.
  EXPECT_FALSE(up::settings_from(conf));
  ::unsetenv("TOLVA_UPDATER_ENDPOINT");
}

}  // namespace
