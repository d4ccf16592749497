/*
 * Turns what the page asks for into a post or a removal at the notification centre. Showing one
 * builds the click URL and the identifier, then tries the picture in steps: decode the data URL,
 * find a private folder, write the file. A step that fails leaves the notification without a
 * picture but does not hold it back. The tag ties the two commands together, as it serves
 * unchanged as the identifier for posting, replacing and clearing.
 */
#include "notify/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <QByteArray>
#include <fmt/format.h>

#include "notify/center.hpp"

namespace app_lib::notify::commands {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that values above 127 stay positive and index the hex table
  // correctly.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half comes first: "/" is 0x2F, giving 2 and 15 and so "%2F". A two-byte UTF-8
      // letter becomes two such groups.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An empty context is not the same as none: it gives a URL ending in "?context=". Encoding keeps
// characters such as "&" and "#" from changing the structure of the URL.
std::string notification_url(const std::optional<std::string>& context) {
  if (!context) return "tolva://notification";
  return "tolva://notification?context=" + percent_encode(*context);
}

std::string request_identifier(const std::optional<std::string>& tag) {
  // An empty tag still counts as a tag, so posts that carry it replace one another. Untagged posts
  // get "tolva-0", "tolva-1" and so on.
  if (tag) return *tag;
  return "tolva-" + std::to_string(UNTAGGED_SEQ.fetch_add(1));
}

// FNV-1a: XOR first, then multiply, wrapping modulo 2^64. Avatar file names depend on the result,
// so other constants or another order would give the same key a new name.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// "data:image/png;base64,QUI=" splits at the first comma into the header "image/png;base64" and
// the payload "QUI=", and yields the type "image/png" and the two bytes "AB". "QUJ=" decodes to
// the same bytes but encodes back to "QUI=", so it is refused.
std::optional<DataUrl> parse_data_url(std::string_view text) {
  constexpr std::string_view kPrefix = "data:", kBase64 = ";base64";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma), payload = rest.substr(comma + 1);
  // The length is checked first because the subtraction would wrap around on a shorter header.
  if (header.size() < kBase64.size() || header.substr(header.size() - kBase64.size()) != kBase64) return std::nullopt;
  const QByteArray in(payload.data(), static_cast<qsizetype>(payload.size()));
  auto decoded =
      QByteArray::fromBase64Encoding(in, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // Only the canonical form passes: padding present, no stray bits.
  if (!decoded || decoded.decoded.toBase64(QByteArray::Base64Encoding) != in) return std::nullopt;
  DataUrl out;
  out.mime = std::string(header.substr(0, header.size() - kBase64.size()));
  out.bytes.assign(decoded.decoded.begin(), decoded.decoded.end());
  return out;
}

// The same key and type give the same name, so a new picture overwrites the old one; pictures
// without a key share one name per ending. Hashing keeps path separators in a key out of the name.
// Types not listed here get "jpg".
std::string avatar_file_name(const std::optional<std::string>& icon_key, std::string_view mime) {
  std::string_view ext = "jpg";
  if (mime == "image/png")
    ext = "png";
  else if (mime == "image/gif")
    ext = "gif";
  else if (mime == "image/webp")
    ext = "webp";
  else if (mime == "image/bmp")
    ext = "bmp";
  return fmt::format("tolva_avatar_{:016x}.{}", fnv1a64(icon_key ? *icon_key : std::string_view("avatar")), ext);
}

namespace {

// A folder that only we can reach: created 0700, or an existing one that is
// a real directory of ours (its mode is tightened to 0700).
bool private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed at this path fails the directory test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // The mask picks out the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> avatar_folder(const framework::AppHandle& app) {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string id = app.context().identifier.empty() ? "tolva" : app.context().identifier;
  // A relative value is ignored, and the cache folder is used instead.
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
    dir = std::filesystem::path(runtime) / (id + "-avatars");
  } else {
    const auto cache = app.paths().cache_dir;
    if (cache.empty()) return std::nullopt;
    std::error_code ec;
    // The error is not examined here: if the cache folder is still absent, mkdir in private_folder
    // fails and the result is empty.
    std::filesystem::create_directories(cache, ec);
    dir = cache / "avatars";
  }
  if (!private_folder(dir)) return std::nullopt;
  return dir;
}

std::optional<std::filesystem::path> write_avatar(const std::filesystem::path& folder, const std::string& name,
                                                  const std::vector<std::uint8_t>& bytes) {
  // The temporary file sits in the target folder so that the rename stays within one file system
  // and swaps the picture in one step. mkostemp writes the real name into `tmp`, which the rename
  // needs.
  std::string tmp = (folder / ".avatar-XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data, so each round continues at `done`; an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // close() stands first in the condition so that the descriptor is closed even after a short
  // write.
  const bool ok = ::close(fd) == 0 && done == bytes.size();
  const auto target = folder / name;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return target;
}

void show_notification(framework::AppHandle& app, const ShowArgs& args) {
  macos::Center* c = macos::center(app);
  // Without a centre nothing is done: no number is used up and no picture is written.
  if (!c) return;
  macos::Content content;
  content.url = notification_url(args.context);
  const std::string identifier = request_identifier(args.tag);
  content.title = args.title;
  content.body = args.body;
  content.thread_identifier = args.tag;
  content.interruption_level = args.suppress_popup ? 0 : 1;
  if (args.icon_data)
    if (auto data = parse_data_url(*args.icon_data))
      if (auto folder = avatar_folder(app))
        if (auto file = write_avatar(*folder, avatar_file_name(args.icon_key, data->mime), data->bytes))
          content.attachment = file->string();
  c->add(identifier, std::move(content));
}

void clear_notification(framework::AppHandle& app, const std::string& tag) {
  if (macos::Center* c = macos::center(app)) c->remove_delivered(tag);
}

}  // namespace app_lib::notify::commands
