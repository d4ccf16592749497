#include "framework/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <httplib.h>

#include "framework/minisign.hpp"

extern char** environ;

namespace framework::updater {

namespace fs = std::filesystem;

namespace {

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

std::unique_ptr<httplib::Client> client_for(const Settings& s, const std::string& origin) {
  auto c = std::make_unique<httplib::Client>(origin);
  c->enable_server_certificate_verification(true);
  if (!s.ca_file.empty()) c->set_ca_cert_path(s.ca_file.c_str());
  c->set_follow_location(true);
  c->set_connection_timeout(15);
  c->set_read_timeout(60);
  return c;
}

std::string transport_error(httplib::Error e) { return "request failed: " + httplib::to_string(e); }

std::vector<long> version_parts(std::string_view v) {
  std::vector<long> parts;
  std::size_t i = 0;
  while (i <= v.size()) {
    auto dot = v.find_first_of(".-+", i);
    auto part = v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    parts.push_back(std::strtol(std::string(part).c_str(), nullptr, 10));
    if (dot == std::string_view::npos || v[dot] != '.') break;
    i = dot + 1;
  }
  return parts;
}

bool valid_version(const std::string& v) {
  static const std::regex re(R"(^[0-9]+(\.[0-9]+){0,3}$)");
  return std::regex_match(v, re);
}

Result<void> run_tar(const fs::path& archive, const fs::path& into) {
  std::vector<std::string> args = {"tar", "-xzf", archive.string(), "-C", into.string(), "--no-same-owner"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0) return make_error("cannot run tar");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return make_error("the package could not be unpacked");
  return {};
}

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
  if (!u.contains("endpoints") || !u["endpoints"].is_array() || u["endpoints"].empty() ||
      !u["endpoints"][0].is_string())
    return make_error("updater: no endpoint configured");
  if (!u.contains("pubkey") || !u["pubkey"].is_string()) return make_error("updater: no public key configured");
  Settings s;
  s.endpoint = u["endpoints"][0].get<std::string>();
  s.pubkey = u["pubkey"].get<std::string>();
  if (u.contains("caFile") && u["caFile"].is_string()) s.ca_file = u["caFile"].get<std::string>();
  if (const char* ca = std::getenv("TOLVA_UPDATER_CA_FILE"); ca && *ca) s.ca_file = ca;
  // Another update server (a staging or local one): only the address changes;
  // it must be https, and packages still need the configured key's signature.
  if (const char* e = std::getenv("TOLVA_UPDATER_ENDPOINT"); e && *e) {
    if (std::string(e).rfind("https://", 0) != 0) return make_error("updater: TOLVA_UPDATER_ENDPOINT must be an https URL");
    s.endpoint = e;
  }
  return s;
}

std::string fill_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string out(templ);
  auto replace = [&out](std::string_view key, std::string_view value) {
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
  auto url = split_https(fill_endpoint(settings.endpoint, "linux", arch, current_version));
  if (!url) return make_error(url.error());
  auto client = client_for(settings, url->origin);
  auto res = client->Get(url->path);
  if (!res) return make_error(transport_error(res.error()));
  if (res->status == 204) return std::optional<Update>{};
  if (res->status != 200) return make_error("update server answered " + std::to_string(res->status));
  Json body = Json::parse(res->body, nullptr, false);
  if (!body.is_object()) return make_error("update server answered no JSON object");
  auto text = [&body](const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  Update u;
  u.version = text("version");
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
  auto key = minisign::parse_public_key_setting(settings.pubkey);
  if (!key) return make_error("updater public key: " + key.error());
  // The manifest carries the signature file base64-encoded, or as plain text.
  std::string sig_text = update.signature;
  if (sig_text.rfind("untrusted comment:", 0) != 0) {
    auto decoded = minisign::base64_decode(sig_text);
    if (!decoded) return make_error("package signature: " + decoded.error());
    sig_text.assign(decoded->begin(), decoded->end());
  }
  auto sig = minisign::parse_signature(sig_text);
  if (!sig) return make_error("package " + sig.error());

  auto url = split_https(update.url);
  if (!url) return make_error(url.error());
  auto client = client_for(settings, url->origin);
  Bytes body;
  bool started = false;
  auto res = client->Get(
      url->path,
      [&](const httplib::Response& r) {
        if (r.status != 200) return true;
        std::optional<std::uint64_t> length;
        if (r.has_header("Content-Length")) length = std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10);
        started = true;
        if (events.started) events.started(length);
        return true;
      },
      [&](const char* data, std::size_t n) {
        body.insert(body.end(), data, data + n);
        if (events.progress) events.progress(n);
        return true;
      });
  if (!res) return make_error(transport_error(res.error()));
  if (res->status != 200) return make_error("package download answered " + std::to_string(res->status));
  (void)started;
  if (events.finished) events.finished();
  if (auto ok = minisign::verify(*key, *sig, body); !ok) return make_error("package refused: " + ok.error());
  return body;
}

Result<void> install(const fs::path& root, const Update& update, const Bytes& package) {
  if (!valid_version(update.version)) return make_error("invalid version " + update.version);
  std::error_code ec;
  const fs::path versions = root / "versions";
  fs::create_directories(versions, ec);
  if (ec) return make_error("cannot create " + versions.string() + ": " + ec.message());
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
    if (!out.flush()) return cleanup(), make_error("cannot write " + archive.string());
  }
  if (auto ok = run_tar(archive, staging); !ok) return cleanup(), ok;
  fs::remove(archive, ec);
  if (!fs::is_regular_file(staging / "app")) return cleanup(), make_error("the package holds no program");
  ::sync();

  const fs::path target = versions / update.version;
  if (fs::exists(fs::symlink_status(target))) {
    // A folder of this version left by an earlier attempt: it is not the
    // running one (the running one is older), so it may go.
    fs::remove_all(target, ec);
  }
  fs::rename(staging, target, ec);
  if (ec) return cleanup(), make_error("cannot move the new version in place: " + ec.message());
  sync_dir(versions);

  const fs::path link_tmp = root / (".current-" + tag);
  fs::remove(link_tmp, ec);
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

std::optional<fs::path> install_root(const fs::path& executable) {
  fs::path version_dir = executable.parent_path();
  fs::path versions = version_dir.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  return versions.parent_path();
}

}  // namespace framework::updater
