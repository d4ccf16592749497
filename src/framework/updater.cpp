/*
 * Takes an update from configuration to a switched `current` link, with versions as the thread
 * between the steps. `settings_from` yields the endpoint and key, `check` turns the server's JSON
 * into an `Update`, `download` fetches and verifies the package bytes, and `install` unpacks them
 * and swaps the link; `remove_old_versions` is for a later start of the new version. Both network
 * steps go through `get_https`, which follows redirects by hand. Install and clean-up share the
 * folder under `root` and take the same lock file before changing versions. Failures come back as
 * `Result` errors, so a caller must test each step before it starts the next.
 */
#include "framework/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <httplib.h>

#include "framework/minisign.hpp"

// Handed to tar so the child runs with this process's environment.
extern char** environ;

namespace framework::updater {

namespace fs = std::filesystem;

namespace {

// Split in two because an httplib client is built for one origin, while a request on it takes the
// rest of the address.
struct Url {
  std::string origin;  // https://host[:port]
  std::string path;    // with the query
};

Result<Url> split_https(const std::string& url) {
  static const std::regex re(R"(^(https://[^/?#]+)([^#]*)$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(url, m, re)) return make_error("not an https URL: " + url);
  Url out{m[1].str(), m[2].str()};
  if (out.path.empty()) out.path = "/";
  return out;
}

// Where a redirect's Location leads, from the URL that answered it.
std::string resolve_location(const Url& from, const std::string& location) {
  // A location with its own scheme is returned unchanged, even a plain http one; the refusal comes
  // when `get_https` passes it to `split_https` on the next hop.
  static const std::regex has_scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
  if (std::regex_search(location, has_scheme)) return location;
  // "//host/p" names a new host but no scheme, so it must be tested before the single-slash case,
  // which would attach it to the old origin.
  if (location.rfind("//", 0) == 0) return "https:" + location;
  if (location.rfind('/', 0) == 0) return from.origin + location;
  // A relative location replaces the last path segment, and the query is cut first so that a slash
  // inside it doesn't count. From "/a/b?x=1/2", the location "c.gz" gives "/a/" and then
  // "/a/c.gz".
  auto base = from.path.substr(0, from.path.find('?'));
  return from.origin + base.substr(0, base.rfind('/') + 1) + location;
}

std::unique_ptr<httplib::Client> client_for(const Settings& s, const std::string& origin) {
  auto c = std::make_unique<httplib::Client>(origin);
  c->enable_server_certificate_verification(true);
  // With no CA file set, the client keeps its default trust store.
  if (!s.ca_file.empty()) c->set_ca_cert_path(s.ca_file.c_str());
  c->set_follow_location(false);  // redirects are followed by get_https, to https only
  // Both timeouts are in seconds. The read timeout limits a wait for data, not the length of a
  // whole download.
  c->set_connection_timeout(15);
  c->set_read_timeout(60);
  return c;
}

std::string transport_error(httplib::Error e) { return "request failed: " + httplib::to_string(e); }

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A GET that follows a few redirects itself: each target must be https (a
// plain http one is refused, never asked). `request` makes one request on a
// client for one origin.
constexpr int kMaxRedirects = 5;
template <class Request>
Result<httplib::Result> get_https(const Settings& settings, std::string url, Request&& request) {
  // Hop 0 is the original address, so up to five redirects are followed with six requests; a
  // redirect answered at hop 5 is the error.
  for (int hop = 0;; ++hop) {
    auto parts = split_https(url);
    if (!parts) return make_error(hop == 0 ? parts.error() : "redirected away from https: " + url);
    // A redirect may lead to another host, so each hop gets a client of its own.
    auto client = client_for(settings, parts->origin);
    httplib::Result res = request(*client, parts->path);
    if (!res) return make_error(transport_error(res.error()));
    // Any other status, and a redirect without a Location, goes back to the caller, which has to
    // check the status itself.
    if (!is_redirect(res->status) || !res->has_header("Location")) return res;
    if (hop == kMaxRedirects) return make_error("too many redirects");
    url = resolve_location(*parts, res->get_header_value("Location"));
  }
}

// Reads the leading dotted numbers and stops at the first '-' or '+': "1.2.3-rc.1" gives 1, 2, 3.
// A part that doesn't start with a number counts as 0, and so does an empty one, so "" gives a
// single 0.
std::vector<long> version_parts(std::string_view v) {
  std::vector<long> parts;
  std::size_t i = 0;
  // `<=` lets an empty part after a final dot be read too: "1." gives 1, 0.
  while (i <= v.size()) {
    auto dot = v.find_first_of(".-+", i);
    auto part = v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    parts.push_back(std::strtol(std::string(part).c_str(), nullptr, 10));
    if (dot == std::string_view::npos || v[dot] != '.') break;
    i = dot + 1;
  }
  return parts;
}

// Accepts one to four groups of digits, with no prefix or suffix. `install` uses the version as a
// folder name, and a match can hold no slash and no "..".
bool valid_version(const std::string& v) {
  static const std::regex re(R"(^[0-9]+(\.[0-9]+){0,3}$)");
  return std::regex_match(v, re);
}

Result<void> run_tar(const fs::path& archive, const fs::path& into) {
  // No shell is involved, so spaces in the paths need no quoting. With --no-same-owner the files
  // belong to the user running the install, even when that is root, and not to the owner recorded
  // in the archive.
  std::vector<std::string> args = {"tar", "-xzf", archive.string(), "-C", into.string(), "--no-same-owner"};
  std::vector<char*> argv;
  // `argv` points into the strings of `args`, so `args` must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0) return make_error("cannot run tar");
  int status = 0;
  // A signal can interrupt the wait; it is repeated so that tar's exit status is still collected.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return make_error("the package could not be unpacked");
  return {};
}

// Flushes the directory itself, which makes a rename inside it last through a power cut. It is
// best effort: a folder that can't be opened is skipped without an error.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<Settings> settings_from(const Json& plugin_settings) {
  if (!plugin_settings.contains("updater")) return make_error("updater: not configured");
  const auto& u = plugin_settings["updater"];
  // Just the first endpoint is read; further entries in the array are ignored.
  if (!u.contains("endpoints") || !u["endpoints"].is_array() || u["endpoints"].empty() ||
      !u["endpoints"][0].is_string())
    return make_error("updater: no endpoint configured");
  if (!u.contains("pubkey") || !u["pubkey"].is_string()) return make_error("updater: no public key configured");
  Settings s;
  s.endpoint = u["endpoints"][0].get<std::string>();
  s.pubkey = u["pubkey"].get<std::string>();
  if (u.contains("caFile") && u["caFile"].is_string()) s.ca_file = u["caFile"].get<std::string>();
  // The environment is read after the configuration, so it wins. A variable set to an empty string
  // counts as unset.
  if (const char* ca = std::getenv("TOLVA_UPDATER_CA_FILE"); ca && *ca) s.ca_file = ca;
  // Another update server (a staging or local one): only the address changes;
  // it must be https, and packages still need the configured key's signature.
  if (const char* e = std::getenv("TOLVA_UPDATER_ENDPOINT"); e && *e) {
    if (std::string(e).rfind("https://", 0) != 0)
      return make_error("updater: TOLVA_UPDATER_ENDPOINT must be an https URL");
    s.endpoint = e;
  }
  return s;
}

std::string fill_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string out(templ);
  auto replace = [&out](std::string_view key, std::string_view value) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // can't loop for ever. "/{{target}}/{{arch}}" becomes "/linux/x86_64".
    for (auto pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + value.size()))
      out.replace(pos, key.size(), value);
  };
  replace("{{target}}", target);
  replace("{{arch}}", arch);
  replace("{{current_version}}", current_version);
  return out;
}

bool version_newer(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  // The shorter list is padded with zeros, so "1.2" and "1.2.0" are equal and neither is newer.
  // The vectors then compare number by number from the left: "1.10" is newer than "1.9". Suffixes
  // were dropped by `version_parts`, so "1.2.0-rc" equals "1.2.0".
  pa.resize(std::max(pa.size(), pb.size()));
  pb.resize(pa.size());
  return pa > pb;
}

Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version) {
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "x86_64";
#endif
  auto got = get_https(settings, fill_endpoint(settings.endpoint, "linux", arch, current_version),
                       [](httplib::Client& c, const std::string& path) { return c.Get(path); });
  if (!got) return make_error(got.error());
  auto& res = *got;
  if (res->status == 204) return std::optional<Update>{};
  if (res->status != 200) return make_error("update server answered " + std::to_string(res->status));
  // With exceptions turned off, malformed JSON gives a discarded value, which then fails the
  // object test.
  Json body = Json::parse(res->body, nullptr, false);
  if (!body.is_object()) return make_error("update server answered no JSON object");
  // A missing field and one of another type both read as "". That is an error for version, url and
  // signature below, while notes and date may stay empty.
  auto text = [&body](const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  Update u;
  u.version = text("version");
  // One leading 'v' is dropped before validation, so "v1.4.0" is accepted as "1.4.0"; `download`
  // later compares this stripped form with the signed version.
  if (!u.version.empty() && u.version[0] == 'v') u.version.erase(0, 1);
  u.current_version = std::string(current_version);
  u.url = text("url");
  u.signature = text("signature");
  u.notes = text("notes");
  u.date = text("pub_date");
  if (!valid_version(u.version)) return make_error("update server answered an invalid version");
  if (u.url.empty() || u.signature.empty()) return make_error("update server answered no package url or signature");
  if (!version_newer(u.version, current_version)) return std::optional<Update>{};
  return std::optional<Update>{std::move(u)};
}

Result<Bytes> download(const Settings& settings, const Update& update, const DownloadEvents& events) {
  // The key and signature are parsed before any request, so a bad setting or manifest fails
  // without fetching the package.
  auto key = minisign::parse_public_key_setting(settings.pubkey);
  if (!key) return make_error("updater public key: " + key.error());
  // The manifest carries the signature file base64-encoded, or as plain text.
  std::string sig_text = update.signature;
  // Text that starts with the usual first line of a minisign file is used as it stands; anything
  // else must decode as base64.
  if (sig_text.rfind("untrusted comment:", 0) != 0) {
    auto decoded = minisign::base64_decode(sig_text);
    if (!decoded) return make_error("package signature: " + decoded.error());
    sig_text.assign(decoded->begin(), decoded->end());
  }
  auto sig = minisign::parse_signature(sig_text);
  if (!sig) return make_error("package " + sig.error());

  Bytes body;
  auto got = get_https(settings, update.url, [&](httplib::Client& c, const std::string& path) {
    // This runs once per hop, so the body and the status flag start afresh for each response.
    body.clear();
    bool ok_status = false;
    return c.Get(
        path,
        [&](const httplib::Response& r) {
          // The headers arrive before the data, so this decides whether the chunks that follow are
          // kept. Returning true for other statuses lets the request complete, and the status is
          // judged after `get_https` returns.
          ok_status = r.status == 200;
          if (!ok_status) return true;
          // Stays empty when the server sends no Content-Length, so a listener must cope with an
          // unknown total.
          std::optional<std::uint64_t> length;
          if (r.has_header("Content-Length"))
            length = std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10);
          if (events.started) events.started(length);
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (!ok_status) return true;  // a redirect's or an error's body
          body.insert(body.end(), data, data + n);
          if (events.progress) events.progress(n);
          return true;
        });
  });
  if (!got) return make_error(got.error());
  auto& res = *got;
  if (res->status != 200) return make_error("package download answered " + std::to_string(res->status));
  // Marks the end of the transfer, not acceptance: the checks below can still refuse the package.
  if (events.finished) events.finished();
  if (auto ok = minisign::verify(*key, *sig, body); !ok) return make_error("package refused: " + ok.error());
  // The version is the one the signature vouches for, not the manifest's label.
  auto signed_version = signed_package_version(sig->trusted_comment);
  if (!signed_version) return make_error("package refused: its signature names no version");
  // Compared as text, so "1.4" signed and "1.4.0" offered are refused although `version_newer`
  // treats them as equal.
  if (*signed_version != update.version)
    return make_error("package refused: signed as version " + *signed_version + ", offered as " + update.version);
  if (!version_newer(*signed_version, update.current_version))
    return make_error("package refused: version " + *signed_version + " is not newer than the running " +
                      update.current_version);
  return body;
}

// Walks the tab-separated fields: "file:a\tversion:1.4.0" gives "1.4.0". The key must stand at the
// start of a field. A second version field gives nothing, even if it repeats the first.
std::optional<std::string> signed_package_version(std::string_view trusted_comment) {
  std::optional<std::string> found;
  std::size_t i = 0;
  while (i <= trusted_comment.size()) {
    auto tab = trusted_comment.find('\t', i);
    auto field = trusted_comment.substr(i, tab == std::string_view::npos ? std::string_view::npos : tab - i);
    constexpr std::string_view key = "version:";
    if (field.substr(0, key.size()) == key) {
      if (found) return std::nullopt;  // two versions: neither counts
      found = std::string(field.substr(key.size()));
    }
    if (tab == std::string_view::npos) break;
    i = tab + 1;
  }
  if (!found || !valid_version(*found)) return std::nullopt;
  return found;
}

Result<void> check_package_entries(const fs::path& folder) {
  std::error_code ec;
  // Resolved link targets are compared with this path, so links in the folder's own path have to
  // be resolved here too.
  const auto inside = fs::canonical(folder, ec);
  if (ec) return make_error("cannot read the unpacked package: " + ec.message());
  // Compares whole path components, not characters: "/r/s/lib" is within "/r/s", but "/r/s2" is
  // not.
  auto within = [&inside](const fs::path& p) {
    return std::mismatch(inside.begin(), inside.end(), p.begin(), p.end()).first == inside.end();
  };
  // The program itself is a plain file: no link, not even one that stays inside.
  const auto app = fs::symlink_status(folder / "app", ec);
  if (ec || !fs::is_regular_file(app)) return make_error("the package holds no program");
  // The iterator doesn't descend through directory links, so the walk stays in the package's own
  // tree. A read error ends the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_symlink(entry_ec)) continue;
    const auto rel = it->path().lexically_relative(folder).string();
    const auto target = fs::read_symlink(it->path(), entry_ec);
    // Absolute links point out of the version folder (or into it under a name
    // that the move into place would break); relative ones must resolve inside.
    if (entry_ec || target.is_absolute()) return make_error("the package entry " + rel + " links outside the package");
    // Resolved from the link's own folder, as the system would do. In "/r/s", a link "lib/x" to
    // "../../y" gives "/r/y" and is refused. The weak form also handles a target that doesn't
    // exist.
    const auto resolved = fs::weakly_canonical(it->path().parent_path() / target, entry_ec);
    if (entry_ec || !within(resolved)) return make_error("the package entry " + rel + " links outside the package");
  }
  if (ec) return make_error("cannot read the unpacked package: " + ec.message());
  return {};
}

namespace {

// Held while an install or a clean-up changes the install folder; another
// process or thread waits for it.
class InstallLock {
 public:
  explicit InstallLock(const fs::path& root) {
    // Each lock opens the file anew, and flock belongs to that opening, which is why two threads
    // of one process exclude each other as well. Close-on-exec keeps the descriptor out of the
    // spawned tar, which could otherwise hold the lock.
    fd_ = ::open((root / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~InstallLock() {
    // Closing the descriptor releases the lock; the file itself stays in `root` for the next
    // holder.
    if (fd_ >= 0) ::close(fd_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

Result<void> install(const fs::path& root, const Update& update, const Bytes& package) {
  // Checked first because the version becomes part of the paths built below.
  if (!valid_version(update.version)) return make_error("invalid version " + update.version);
  if (!update.current_version.empty() && !version_newer(update.version, update.current_version))
    return make_error("version " + update.version + " is not newer than the running " + update.current_version);
  std::error_code ec;
  const fs::path versions = root / "versions";
  fs::create_directories(versions, ec);
  if (ec) return make_error("cannot create " + versions.string() + ": " + ec.message());
  // Taken after `create_directories`, which also creates `root`, where the lock file lives. It is
  // held until the function returns.
  InstallLock lock(root);
  if (!lock.held()) return make_error("cannot lock " + root.string());
  // An install of the same version that ran first (a second call that waited
  // for the lock) has nothing left to do; redoing it would pull the folder
  // out from under `current`.
  if (fs::read_symlink(root / "current", ec).filename() == update.version && !ec &&
      fs::is_regular_file(fs::symlink_status(versions / update.version / "app", ec)))
    return {};
  ec.clear();
  // Both temporary names start with a dot, so `valid_version` rejects them and
  // `remove_old_versions` passes over leftovers. They lie inside `versions`, so the later move is
  // a rename within one folder.
  const std::string tag = update.version + "-" + std::to_string(::getpid());
  const fs::path staging = versions / (".staging-" + tag);
  const fs::path archive = versions / (".package-" + tag + ".tar.gz");
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  if (ec) return make_error("cannot create " + staging.string() + ": " + ec.message());
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::remove(archive, ignored);
  };
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    // The flush brings out write errors such as a full disk before tar reads the archive. The
    // comma runs `cleanup` first and then returns the error.
    if (!out.flush()) return cleanup(), make_error("cannot write " + archive.string());
  }
  if (auto ok = run_tar(archive, staging); !ok) return cleanup(), ok;
  fs::remove(archive, ec);
  // Checked while still in staging, so a refused package never appears under its version name. The
  // sync that follows writes the unpacked files out before the rename makes them visible.
  if (auto ok = check_package_entries(staging); !ok) return cleanup(), ok;
  ::sync();

  const fs::path target = versions / update.version;
  if (fs::exists(fs::symlink_status(target))) {
    // A folder of this version left by an earlier attempt: it is not the
    // running one (the running one is older), so it may go.
    fs::remove_all(target, ec);
  }
  // A rename can't replace a folder that has contents, which is why an existing target is removed
  // first.
  fs::rename(staging, target, ec);
  if (ec) return cleanup(), make_error("cannot move the new version in place: " + ec.message());
  sync_dir(versions);

  const fs::path link_tmp = root / (".current-" + tag);
  fs::remove(link_tmp, ec);
  // The link is relative, "versions/1.4.0", so it still holds if the whole root is moved. It is
  // made under a temporary name because a symlink can't be created over an existing one. The
  // version folder is already in place, so `current` never leads to a name not yet there.
  fs::create_directory_symlink(fs::path("versions") / update.version, link_tmp, ec);
  if (ec) return make_error("cannot link the new version: " + ec.message());
  fs::rename(link_tmp, root / "current", ec);  // rename(2) replaces the old link atomically
  if (ec) {
    std::error_code ignored;
    fs::remove(link_tmp, ignored);
    return make_error("cannot switch to the new version: " + ec.message());
  }
  sync_dir(root);
  return {};
}

// "/r/versions/1.4.0/app" gives "/r/current/app". Just the path's text is examined; whether
// `current` exists is not checked.
fs::path stable_program(const fs::path& executable) {
  if (auto root = install_root(executable)) return *root / "current" / executable.filename();
  return executable;
}

Result<std::vector<std::string>> remove_old_versions(const fs::path& root, const std::string& running) {
  std::error_code ec;
  const fs::path versions = root / "versions";
  // Only once `current` leads to the running version: a program started from
  // an older folder by hand cleans nothing.
  const auto current = fs::read_symlink(root / "current", ec);
  // A missing or unreadable link is treated like another version being current: an empty list, not
  // an error.
  if (ec || current.filename() != running) return std::vector<std::string>{};
  InstallLock lock(root);
  if (!lock.held()) return make_error("cannot lock " + root.string());
  std::vector<std::string> older;
  for (const auto& e : fs::directory_iterator(versions, ec)) {
    const auto name = e.path().filename().string();
    // Plain folders with a valid, lower version qualify; newer versions, the running one and
    // staging leftovers are left alone.
    if (valid_version(name) && e.is_directory(ec) && !e.is_symlink(ec) && version_newer(running, name))
      older.push_back(name);
  }
  if (ec) return make_error("cannot read " + versions.string() + ": " + ec.message());
  std::sort(older.begin(), older.end(),
            [](const auto& a, const auto& b) { return version_newer(a, b); });  // newest first
  std::vector<std::string> removed;
  // The newest older one stays: the version to go back to.
  for (std::size_t i = 1; i < older.size(); ++i) {
    fs::remove_all(versions / older[i], ec);
    if (ec) return make_error("cannot remove " + (versions / older[i]).string() + ": " + ec.message());
    removed.push_back(older[i]);
  }
  if (!removed.empty()) sync_dir(versions);
  return removed;
}

// Works on the path's text, so the caller needs the real location: "/r/versions/1.4.0/app" gives
// "/r", while "/r/current/app" gives nothing unless the folder above `current` is itself named
// "versions".
std::optional<fs::path> install_root(const fs::path& executable) {
  fs::path version_dir = executable.parent_path();
  fs::path versions = version_dir.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  return versions.parent_path();
}

}  // namespace framework::updater
