// The cloud client's libpq connections and their pool, and the codec of the records' fields.
//
// A connection that fails is sorted by what the setting has wrong (a CloudAccountProblem), by a
// server that cannot serve now, or as being offline, the same in every language of the desktop and
// of the server:
// - The server's part is read from the SQLSTATE of its answer, never from its words, which are in
//   its own language (lc_messages). libpq keeps no SQLSTATE of a failed connection, but writes it
//   into its message at the verbose error verbosity, which a connection has while it is being made
//   (and the default one after); the message told and logged is the default one, made again from
//   the verbose one. Where one SQLSTATE stands for several refusals (28000), what the client
//   knows of the refused attempt tells them apart: whether the server asked for the password
//   before it refused (an account that may not log in) or not (its access lines), and whether the
//   attempt was made over TLS, from the setting's sslmode and the attempts libpq made. The
//   English words are read only where no code tells.
// - libpq's own messages (a server without TLS, channel binding, no password given) stay in
//   English in this process whatever its locale: libpq binds its text domain ("libpq5-" and its
//   major version) to its catalogues at its first message, and keepLibpqMessagesInEnglish, which
//   every use of libpq here comes after, makes that first message itself and binds the domain
//   again to a folder that holds none. The messages a user is shown from libpq are in English.

#include <libintl.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/cloud/cloud_internal.h"
#include "platform/runtime/format.h"
#include "platform/system/crypto.h"
#include "platform/system/diagnostics.h"
#include "platform/system/locks.h"
#include "platform/system/text.h"

namespace platform::detail {

using nlohmann::json;

void failCloud(CloudErrorCode code, std::string description) {
  throw CloudFailure(makeCloudError(code, std::move(description)));
}

void failCloud(CloudErrorCode code, std::string_view preamble, const std::string& reason, CloudAccountProblem problem) {
  failCloud(code, preamble, reason, reason, problem);
}

void failCloud(CloudErrorCode code, std::string_view preamble, const std::string& told, const std::string& reason,
               CloudAccountProblem problem) {
  ValueDictionary extra;
  extra.set(std::string(kCloudAccountProblemKey), Value(static_cast<std::int64_t>(problem)));
  extra.set(std::string(kCloudErrorReasonKey), Value(reason));
  throw CloudFailure(makeCloudError(code, std::string(preamble) + told, std::move(extra)));
}

void keepLibpqMessagesInEnglish() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libpq binds its domain as it writes its first message, here about a string it cannot read;
    // binding it again before would be undone then.
    char* error = nullptr;
    if (PQconninfoOption* options = PQconninfoParse("zorvel", &error)) PQconninfoFree(options);
    if (error) PQfreemem(error);
    // No folder has "/dev/null" in its path, so no catalogue is found: each message is its msgid.
    const std::string domain = "libpq5-" + std::to_string(PQlibVersion() / 10000);
    bindtextdomain(domain.c_str(), "/dev/null");
  });
}

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// --- Messages outside the answers ------------------------------------------------------------------

struct MessageRoute {
  Mutex mutex;
  std::shared_ptr<const CloudMessageHandler> handler ZORVEL_GUARDED_BY(mutex);
};

MessageRoute& messageRoute() {
  static auto* route = new MessageRoute;  // live for the whole process: libpq may call in at its end
  return *route;
}

void deliverMessage(std::string severity, std::string text) {
  std::shared_ptr<const CloudMessageHandler> handler;
  {
    MessageRoute& route = messageRoute();
    MutexLock lock(route.mutex);
    handler = route.handler;
  }
  const bool error = severity == "ERROR" || severity == "FATAL" || severity == "PANIC";
  if (handler) {
    try {
      (*handler)(CloudServerMessage{severity, text});
      return;
    } catch (const std::exception& e) {
      // libpq called us: nothing may escape to it.
      ZORVEL_DIAGNOSTIC_ERROR(std::string("cloud database: the message handler threw: ") + e.what());
    }
  }
  reportDiagnostic(error ? DiagnosticSeverity::Error : DiagnosticSeverity::Warning, "cloud database: " + text);
}

// libpq's notice receiver: the server's notices and warnings, and an error it sends outside an
// answer (before it ends the session), which libpq would print on standard error.
// Told at the default verbosity, whatever the connection's (the verbose one while it is made).
void receiveNotice(void*, const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  std::string text;
  if (char* formatted = PQresultVerboseErrorMessage(result, PQERRORS_DEFAULT, PQSHOW_CONTEXT_ERRORS)) {
    text = formatted;
    PQfreemem(formatted);
  } else {
    text = PQresultErrorMessage(result);
  }
  deliverMessage(severity ? severity : "", trimmed(std::move(text)));
}

// The value of a keyword in the parsed options, or empty.
std::string optionValue(const PQconninfoOption* options, std::string_view keyword) {
  for (const PQconninfoOption* option = options; option->keyword; ++option)
    if (keyword == option->keyword && option->val) return option->val;
  return {};
}

// The password file libpq would ignore for this connection string, with its warning, which libpq
// writes straight to standard error: a file that is not a plain one, or that others may read.
// libpq reads the file only when no password is given; it is the "passfile" option, else
// PGPASSFILE, else ~/.pgpass.
std::optional<std::string> ignoredPasswordFileWarning(const PQconninfoOption* options) {
  const char* environmentPassword = std::getenv("PGPASSWORD");
  if (!optionValue(options, "password").empty() || (environmentPassword && *environmentPassword)) return std::nullopt;
  std::string path = optionValue(options, "passfile");
  if (path.empty())
    if (const char* file = std::getenv("PGPASSFILE")) path = file;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    std::string folder = home ? home : "";
    if (folder.empty())
      if (const passwd* entry = getpwuid(geteuid())) folder = entry->pw_dir ? entry->pw_dir : "";
    if (folder.empty()) return std::nullopt;
    path = folder + "/.pgpass";
  }
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode)) return "WARNING: password file \"" + path + "\" is not a plain file";
  if (status.st_mode & (S_IRWXG | S_IRWXO))
    return "WARNING: password file \"" + path +
           "\" has group or world access; permissions should be u=rw (0600) or less";
  return std::nullopt;
}

// Whether a host the connection string names does not resolve: its name is not known (a failure
// to ask, as when offline, is not that). Asked again here rather than read from libpq's message,
// which is in the user's language.
bool namesAnUnknownHost(const PQconninfoOption* options) {
  if (!optionValue(options, "hostaddr").empty()) return false;  // no name is looked up
  const std::string hosts = optionValue(options, "host");
  std::size_t start = 0;
  while (start <= hosts.size()) {
    std::size_t end = hosts.find(',', start);
    if (end == std::string::npos) end = hosts.size();
    const std::string host = hosts.substr(start, end - start);
    start = end + 1;
    if (host.empty() || host[0] == '/' || host[0] == '@') continue;  // a local socket
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int answer = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) freeaddrinfo(found);
    if (answer == EAI_NONAME || answer == EAI_NODATA) return true;
  }
  return false;
}

// The reason for a setting libpq cannot read. libpq's message quotes the part it stumbled on,
// which may be the password or hold it, so only its words before the first quotation mark are
// kept, and only where they say something and repeat no word of the setting.
std::string unreadableSettingReason(const std::string& message, const std::string& connectionString) {
  std::size_t end = message.size();
  for (const char* quote : {"\"", "'", "\u201c", "\u201d", "\u201e", "\u00ab", "\u00bb", "\u2018", "\u2019", "\u201a",
                            "\u2039", "\u203a", "\u300c"})
    end = std::min(end, message.find(quote));
  std::string words = trimmingWhitespace(message.substr(0, end));
  while (!words.empty() && (words.back() == ':' || words.back() == ' ')) words.pop_back();
  bool useful = words.find(' ') != std::string::npos;
  std::size_t start = 0;
  while (useful && start < connectionString.size()) {
    const std::size_t stop =
        std::min(connectionString.find_first_of(" \t\n=:@/?&,[]'\"%\\", start), connectionString.size());
    if (stop - start >= 4 && words.find(connectionString.substr(start, stop - start)) != std::string::npos)
      useful = false;
    start = stop + 1;
  }
  return useful ? words : "not a connection string or URI that libpq can read";
}

// The value of a keyword in a connection's options as libpq applies them (its defaults and the
// environment included), or empty.
std::string connectionOption(PGconn* conn, std::string_view keyword) {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(conn), &PQconninfoFree);
  return options ? optionValue(options.get(), keyword) : std::string();
}

// libpq's words for a failed connection, which quote values of the setting (a host name, a port):
// never the password, unless a setting run together ("port=5432password=...") made it part of
// another value. A quoted value that holds "=", and the password wherever it shows, are left out.
std::string withoutSecrets(std::string message, const PQconninfoOption* options) {
  for (std::size_t open = message.find('"'); open != std::string::npos;) {
    std::size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    if (message.find('=', open) < close) {
      message.replace(open + 1, close - open - 1, "...");
      close = open + 4;
    }
    open = message.find('"', close + 1);
  }
  const std::string password = optionValue(options, "password");
  if (!password.empty())
    for (std::size_t at = message.find(password); at != std::string::npos; at = message.find(password, at + 3))
      message.replace(at, password.size(), "...");
  return message;
}

// Where a line of libpq's verbose message of a failed connection holds the SQLSTATE of the
// server's answer ("<severity>:  <SQLSTATE>: <message>"): the position of the colon after the
// severity, or npos.
std::size_t sqlStateAt(std::string_view line) {
  for (std::size_t at = line.find(":  "); at != std::string_view::npos; at = line.find(":  ", at + 1)) {
    if (line.size() < at + 10 || line.substr(at + 8, 2) != ": ") continue;
    const std::string_view code = line.substr(at + 3, 5);
    if (std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }))
      return at;
  }
  return std::string_view::npos;
}

// The lines of a message, without their line ends.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The server's answer to one attempt libpq made of a connection (to one address; with or without
// encryption, as the setting's sslmode has it try).
struct ServerAnswer {
  std::string address;  // libpq's words for the attempt, before the severity
  std::string sqlState;
  std::string words;  // the server's, in its language
  bool encrypted = false;
  bool passwordAsked = false;  // known of the last attempt only
};

// The server's answers in libpq's verbose message of a failed connection, in the order of the
// attempts. Which of them were made over TLS (or GSS encryption), libpq does not say; its attempts
// do: "prefer" tries each address encrypted first and, when the server answers that attempt with
// an error before it has let the session in, again without (to the same address, at once);
// "allow" the other way round; "require" and "verify-..." only encrypted, "disable" never.
std::vector<ServerAnswer> serverAnswers(const std::string& message, const std::string& sslMode) {
  std::vector<ServerAnswer> answers;
  for (std::string_view line : linesOf(message)) {
    const std::size_t at = sqlStateAt(line);
    if (at == std::string_view::npos) continue;
    const std::size_t severity = at == 0 ? std::string_view::npos : line.rfind(": ", at - 1);
    answers.push_back({std::string(line.substr(0, severity == std::string_view::npos ? 0 : severity)),
                       std::string(line.substr(at + 3, 5)), std::string(line.substr(at + 10))});
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const bool retriedNext = i + 1 < answers.size() && answers[i + 1].address == answers[i].address;
    const bool retryOfPrevious = i > 0 && answers[i - 1].address == answers[i].address;
    if (sslMode == "disable")
      answers[i].encrypted = false;
    else if (sslMode == "allow")
      answers[i].encrypted = retryOfPrevious;
    else if (sslMode == "prefer" || sslMode.empty())
      answers[i].encrypted = retriedNext;
    else
      answers[i].encrypted = true;
  }
  return answers;
}

// libpq's verbose message of a failed connection as its default one reads: without the SQLSTATE
// after each severity, and without the lines that say where in the server's code the error arose.
std::string asDefaultMessage(const std::string& message) {
  std::string out;
  for (std::string_view line : linesOf(message)) {
    if (line.substr(0, 11) == "LOCATION:  ") continue;
    if (!out.empty()) out += '\n';
    const std::size_t at = sqlStateAt(line);
    if (at == std::string_view::npos) {
      out += line;
    } else {
      out += line.substr(0, at + 3);
      out += line.substr(at + 10);
    }
  }
  return out;
}

// The connect timeout of a connection being made, in seconds (0: none), read as libpq reads its
// "connect_timeout": a whole number, less than 2 taken as 2, none or negative as no limit.
std::optional<int> connectTimeout(PGconn* conn, std::string& error) {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(conn), &PQconninfoFree);
  const char* value = nullptr;
  for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option)
    if (std::string_view(option->keyword) == "connect_timeout") value = option->val;
  if (!value) return 0;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(value, &end, 10);
  while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == value || *end || errno || seconds != static_cast<int>(seconds)) {
    error = std::string("invalid integer value \"") + value + "\" for connection option \"connect_timeout\"";
    return std::nullopt;
  }
  return seconds <= 0 ? 0 : std::max(2, static_cast<int>(seconds));
}

// Drives a connection libpq has started to its end; empty when it is made, else why not. The
// timeout applies to each address tried, as libpq's own: an address whose connection is not
// made in time is cut off (libpq then tries the next one).
std::string completeConnection(PGconn* conn) {
  std::string error;
  const std::optional<int> timeout = connectTimeout(conn, error);
  if (!timeout) return error;
  using Clock = std::chrono::steady_clock;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  ino_t attempt = 0;  // the socket of the address being tried
  Clock::time_point deadline{};
  bool cut = false, cutThis = false;
  for (;;) {
    if (state == PGRES_POLLING_OK) return {};
    if (state != PGRES_POLLING_READING && state != PGRES_POLLING_WRITING) break;
    const int socket = PQsocket(conn);
    struct stat status {};
    if (socket < 0 || fstat(socket, &status) != 0) return "invalid socket";
    if (status.st_ino != attempt) {
      attempt = status.st_ino;
      deadline = Clock::now() + std::chrono::seconds(*timeout);
      cutThis = false;
    }
    pollfd wait{socket, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int ready = 0;
    do {
      int milliseconds = -1;
      if (*timeout > 0)
        milliseconds = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      ready = poll(&wait, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::string("poll() failed: ") + std::strerror(errno);
    if (ready == 0) {
      if (cutThis) return "timeout expired";
      // Ended for libpq as a failure of this address.
      shutdown(socket, SHUT_RDWR);
      cut = cutThis = true;
    }
    state = PQconnectPoll(conn);
  }
  // libpq tells a cut address as one that closed or reset the connection.
  error = trimmed(PQerrorMessage(conn));
  return cut ? format("timeout expired (no answer within %d s); ", *timeout) + error : error;
}

// Ends a request with the error of the server's answer `said`: the description is `preamble`
// followed by it, and the error names the answer's SQLSTATE and its words (kCloudErrorReasonKey).
[[noreturn]] void failAnswer(const std::string& sqlState, const std::string& said, CloudErrorCode code,
                             std::string_view preamble, CloudAccountProblem problem = CloudAccountProblem::None) {
  ValueDictionary extra;
  if (!sqlState.empty()) extra.set(std::string(kCloudServerStateKey), Value(sqlState));
  extra.set(std::string(kCloudErrorReasonKey), Value(said));
  if (problem != CloudAccountProblem::None)
    extra.set(std::string(kCloudAccountProblemKey), Value(static_cast<std::int64_t>(problem)));
  throw CloudFailure(makeCloudError(code, std::string(preamble) + said, std::move(extra)));
}

}  // namespace

std::optional<std::string> misreadUriReason(const std::string& connectionString) {
  std::string_view rest = connectionString;
  bool uri = false;
  for (std::string_view prefix : {"postgresql://", "postgres://"})
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      uri = true;
      break;
    }
  if (!uri) return std::nullopt;
  // As libpq reads it: the user name and password end at the first "@", unless a "/" comes first;
  // the hosts and the database name follow, up to the parameters after "?". An "@" there is one
  // that belonged to the user name or password (or a "/" in them made libpq read no password).
  const std::size_t end = rest.find_first_of("@/");
  if (end != std::string_view::npos && rest[end] == '@') rest.remove_prefix(end + 1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.find('@') == std::string_view::npos) return std::nullopt;
  // No parentheses: the reason is told inside a pair of its own.
  return std::string(
      "a URI with an \"@\" that is not written as %40; in a user name or password, write \"@\" as %40 "
      "and \"/\" as %2F");
}

// --- Rows ----------------------------------------------------------------------------------------

PgRows::~PgRows() {
  if (result_) PQclear(result_);
}

int PgRows::count() const { return PQntuples(result_); }
int PgRows::columns() const { return PQnfields(result_); }

std::optional<std::string> PgRows::text(int row, int column) const {
  if (row < 0 || row >= count() || column < 0 || column >= columns() || PQgetisnull(result_, row, column))
    return std::nullopt;
  std::string value(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
  // The connection's encoding is UTF-8, and PostgreSQL's text never holds NUL: anything else is
  // not an answer of the service.
  if (!isValidUtf8(value) || value.find('\0') != std::string::npos)
    failCloud(CloudErrorCode::InternalError,
              format("The server's answer holds malformed text in column %d of row %d", column, row));
  return value;
}

std::string PgRows::requiredText(int row, int column) const {
  auto value = text(row, column);
  if (!value)
    failCloud(CloudErrorCode::InternalError, format("The server's answer lacks column %d of row %d", column, row));
  return *value;
}

std::int64_t PgRows::integer(int row, int column) const {
  std::string value = requiredText(row, column);
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno == ERANGE)
    failCloud(CloudErrorCode::InternalError, "The server's answer holds a malformed number: " + value);
  return n;
}

std::optional<double> PgRows::number(int row, int column) const {
  auto value = text(row, column);
  if (!value) return std::nullopt;
  // Read as the server writes it, with a decimal point, whatever the locale of the process (a
  // desktop's may have a decimal comma, which strtod would stop at).
  double d = 0;
  const char* last = value->data() + value->size();
  const auto [end, error] = std::from_chars(value->data(), last, d);
  if (value->empty() || error != std::errc() || end != last || !std::isfinite(d))
    failCloud(CloudErrorCode::InternalError, "The server's answer holds a malformed number: " + *value);
  return d;
}

bool PgRows::boolean(int row, int column) const { return text(row, column) == std::optional<std::string>("t"); }

// --- Connection ----------------------------------------------------------------------------------

std::unique_ptr<PgConnection> PgConnection::open(const std::string& connectionString) {
  keepLibpqMessagesInEnglish();
  // Read by libpq, such a URI puts part of the password into the host or database name, which
  // every message about them would show.
  if (auto reason = misreadUriReason(connectionString))
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database configuration is not valid: ", *reason,
              CloudAccountProblem::Unreadable);
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(connectionString.c_str(), &parseError);
  if (!parsed) {
    const std::string reason =
        parseError ? unreadableSettingReason(trimmed(parseError), connectionString) : std::string("out of memory");
    if (parseError) PQfreemem(parseError);
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database configuration is not valid: ", reason,
              CloudAccountProblem::Unreadable);
  }
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(parsed, &PQconninfoFree);

  // Our defaults first; the configured string (expanded from "dbname") overrides them. A password
  // file libpq would ignore is ignored here, with its warning, and libpq given a path that is no
  // file, which it passes over in silence.
  std::vector<const char*> keys = {"application_name",    "connect_timeout",  "keepalives",      "keepalives_idle",
                                   "keepalives_interval", "keepalives_count", "client_encoding", "dbname"};
  std::vector<const char*> values = {"zorvel", "10", "1", "30", "10", "3", "UTF8", connectionString.c_str()};
  if (auto warning = ignoredPasswordFileWarning(options.get())) {
    deliverMessage("WARNING", *warning);
    keys.push_back("passfile");
    values.push_back("/dev/null/ignored");
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Started rather than made at once, so that what the server says as the session starts (a
  // warning about the database) reaches the receiver too; verbose while it is made, so that
  // libpq's message of a failure holds the SQLSTATE of each of the server's answers.
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 1);
  if (!conn) failCloud(CloudErrorCode::NetworkUnavailable, "Cannot reach the cloud database: out of memory");
  PQsetNoticeReceiver(conn, &receiveNotice, nullptr);
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  std::string message = PQstatus(conn) == CONNECTION_BAD ? trimmed(PQerrorMessage(conn)) : completeConnection(conn);
  if (message.empty() && PQstatus(conn) == CONNECTION_OK) {
    PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
    return std::unique_ptr<PgConnection>(new PgConnection(conn));
  }
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  const std::string sslMode = connectionOption(conn, "sslmode");
  // Of libpq's last attempt: the server asked for the password (and so let the access lines pass).
  const bool passwordAsked = PQconnectionUsedPassword(conn) == 1;
  PQfinish(conn);
  // What is told holds no password.
  const std::string told = withoutSecrets(asDefaultMessage(message), options.get());

  // libpq's own words, which are in English (keepLibpqMessagesInEnglish). TLS first: a server that
  // does not offer it, asked for it ("sslmode=require").
  if (contains(message, "server does not support SSL, but SSL was required"))
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database server does not offer TLS: ", told,
              CloudAccountProblem::NoTlsOnServer);
  // Channel binding the setting requires ("channel_binding=require"): libpq refuses a session
  // without TLS, where there is nothing to bind to, and a server that does not prove that it
  // knows the password, which it then never sends: one whose access lines ask for the password
  // itself ("password", or "md5" for a password kept as an MD5 hash), let the account in without
  // one ("trust"), or offer SCRAM without channel binding (a connection pooler in between).
  if (contains(message, "channel binding required, but SSL not in use")) {
    if (sslMode == "disable" || sslMode == "allow")
      failCloud(CloudErrorCode::NotAuthenticated, "The cloud database takes the account over TLS only: ", told,
                CloudAccountProblem::TlsTurnedOff);
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database server does not offer TLS: ", told,
              CloudAccountProblem::NoTlsOnServer);
  }
  if (contains(message, "channel binding required") || contains(message, "channel binding is required"))
    failCloud(CloudErrorCode::NotAuthenticated,
              "The cloud database server does not check the password with SCRAM and channel binding: ", told,
              CloudAccountProblem::NoScramOnServer);

  // The server's answers, by their SQLSTATE. A server that answered an attempt over TLS offers it,
  // and only its answers over TLS tell: libpq's retry without ("sslmode=prefer") meets the
  // refusal of the access lines, which let no account in without TLS.
  std::vector<ServerAnswer> answers = serverAnswers(message, sslMode);
  if (!answers.empty()) answers.back().passwordAsked = passwordAsked;
  const bool answeredOverTls =
      std::any_of(answers.begin(), answers.end(), [](const ServerAnswer& answer) { return answer.encrypted; });
  if (answeredOverTls)
    answers.erase(
        std::remove_if(answers.begin(), answers.end(), [](const ServerAnswer& answer) { return !answer.encrypted; }),
        answers.end());
  const auto answered = [&](const auto& predicate) { return std::any_of(answers.begin(), answers.end(), predicate); };
  const auto of = [](std::string_view code) {
    return [code](const ServerAnswer& answer) { return answer.sqlState == code; };
  };
  // 28000 is both the access lines' refusal (which comes before any password) and the refusal of
  // a role that may not log in, or that the server does not have, once the access line let it pass.
  // The last attempt knows whether the password was asked for: then the server took it (a wrong
  // one, or a user it does not have, is 28P01), knows the role, and refuses it the login. English
  // words tell where it was not asked for (an access line "trust").
  const auto mayNotLogIn = [](const ServerAnswer& answer) {
    return answer.sqlState == "28000" && (answer.passwordAsked || contains(answer.words, "is not permitted to log in"));
  };
  const auto unknownRole = [](const ServerAnswer& answer) {
    return answer.sqlState == "28000" && contains(answer.words, "role \"") && contains(answer.words, "does not exist");
  };
  // A role the server knows but does not let log in: nothing of the setting to mend. The server's
  // own words are the reason.
  if (const auto refusal = std::find_if(answers.begin(), answers.end(), mayNotLogIn); refusal != answers.end())
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database does not let the account log in: ", told,
              withoutSecrets(refusal->words, options.get()), CloudAccountProblem::LoginDisabled);
  // A wrong password (or user: the server does not tell them apart), a role it does not have, one
  // without the right to connect to the database, or no password in the setting where the server
  // asks.
  if (answered(of("28P01")) || answered(unknownRole) || answered(of("42501")) ||
      contains(message, "no password supplied"))
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database refused the account: ", told,
              CloudAccountProblem::Refused);
  if (answered(of("3D000")))
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database server has no such database: ", told,
              CloudAccountProblem::UnknownDatabase);
  // The access lines: the README's let the accounts into the cloud database over TLS only, and into
  // no other. Refused over TLS, the account is refused the database the setting names; refused only
  // without, the server does not offer TLS, or the setting turns it off.
  if (answered(of("28000"))) {
    if (answeredOverTls)
      failCloud(CloudErrorCode::NotAuthenticated,
                "The cloud database server does not let the account into the database: ", told,
                CloudAccountProblem::DatabaseRefused);
    if (sslMode == "disable")
      failCloud(CloudErrorCode::NotAuthenticated, "The cloud database refused the account without TLS: ", told,
                CloudAccountProblem::TlsTurnedOff);
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database server does not offer TLS: ", told,
              CloudAccountProblem::NoTlsOnServer);
  }
  // Out of resources: too many sessions (also the account's own limit, and slots the server keeps
  // for its administrators: both free up as sessions end), or a server starting up, shutting down
  // or in recovery.
  if (answered([](const ServerAnswer& answer) { return answer.sqlState.rfind("53", 0) == 0; }) || answered(of("57P03")))
    failCloud(CloudErrorCode::ServiceUnavailable, "The cloud database cannot serve now: " + told);
  if (namesAnUnknownHost(options.get()))
    failCloud(CloudErrorCode::NotAuthenticated, "The cloud database server's name is not known: ", told,
              CloudAccountProblem::UnknownHost);
  failCloud(CloudErrorCode::NetworkUnavailable, "Cannot reach the cloud database: " + told);
}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

PgRows PgConnection::exec(const char* sql, const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* result =
      PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  if (!result)
    failCloud(CloudErrorCode::NetworkFailure,
              "The connection to the cloud database failed: " + trimmed(PQerrorMessage(conn_)));
  ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return PgRows(result);

  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::string sqlState = state ? state : "";
  std::string message = primary ? primary : trimmed(PQresultErrorMessage(result));
  PQclear(result);
  if (PQstatus(conn_) == CONNECTION_BAD || sqlState.rfind("08", 0) == 0 || sqlState.rfind("57P", 0) == 0 ||
      sqlState.empty())
    failAnswer(sqlState, message, CloudErrorCode::NetworkFailure, "The connection to the cloud database failed: ");
  // A right refused to a user of the service, on what the service's schema gives every user (one of
  // its routines or tables): an administrator took it away, and loading the schema again gives it
  // back. Refused to a role that is no user of the service, it is the setting's account that is
  // wrong, as below.
  if (sqlState == "42501" && isServiceUser().value_or(false))
    failAnswer(sqlState, message, CloudErrorCode::PermissionFailure,
               "The cloud database refused a right its schema gives every account: ");
  // Not a user of the service (ZC010), no right to its functions, or no service in the database:
  // the account the setting names is no account of a cloud database.
  if (sqlState == "ZC010" || sqlState == "42501" || sqlState == "3F000")
    failAnswer(sqlState, message, CloudErrorCode::PermissionFailure,
               "The account may not use the cloud database: ", CloudAccountProblem::NotPermitted);
  if (sqlState.size() == 5 && sqlState.rfind("ZC", 0) == 0) {
    int code = std::atoi(sqlState.c_str() + 2);
    if (code > 0) failAnswer(sqlState, message, static_cast<CloudErrorCode>(code), "");
  }
  // The server cancelled the statement (statement_timeout, or an administrator): tried later, as the
  // rest below, but told apart by its SQLSTATE.
  if (sqlState == "57014")
    failAnswer(sqlState, message, CloudErrorCode::ServiceUnavailable, "The cloud database cancelled the request: ");
  // Out of resources, a serialization failure or deadlock, and a lock not granted within the
  // session's lock_timeout: worth trying later.
  if (sqlState.rfind("53", 0) == 0 || sqlState.rfind("40", 0) == 0 || sqlState == "55P03")
    failAnswer(sqlState, message, CloudErrorCode::ServiceUnavailable, "The cloud database cannot serve now: ");
  if (sqlState.rfind("22", 0) == 0)
    failAnswer(sqlState, message, CloudErrorCode::InvalidArguments, "The cloud database refused a value: ");
  failAnswer(sqlState, message, CloudErrorCode::InternalError, "The cloud database failed (" + sqlState + "): ");
}

std::optional<bool> PgConnection::isServiceUser() {
  // Asked only outside a transaction: inside one that an error ended, nothing is answered.
  if (!conn_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) return std::nullopt;
  // What the schema's own check asks (session_is_user); pg_auth_members is readable by every role.
  PGresult* result = PQexec(conn_,
                            "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m "
                            "WHERE m.member = pg_catalog.to_regrole(pg_catalog.quote_ident(session_user)) "
                            "AND m.roleid = pg_catalog.to_regrole('zorvel_cloud_user'))");
  std::optional<bool> member;
  if (result && PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 && PQnfields(result) == 1)
    member = std::string_view(PQgetvalue(result, 0, 0)) == "t";
  PQclear(result);
  return member;
}

bool PgConnection::isReusable() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // A server that went away has closed the socket; reading shows that without a round trip. A
  // server that ended the session said so first: one read takes its message (parsed at once, so
  // that it reaches the message handler), the next the close.
  for (int reads = 0; reads < 4; ++reads) {
    if (!PQconsumeInput(conn_)) return false;
    static_cast<void>(PQisBusy(conn_));
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    if (poll(&socket, 1, 0) <= 0) break;
  }
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  return PQstatus(conn_) == CONNECTION_OK;
}

// --- Pool ----------------------------------------------------------------------------------------

std::unique_ptr<PgConnection> CloudConnectionPool::acquire() { return acquire(true); }

std::unique_ptr<PgConnection> CloudConnectionPool::acquireNew() { return acquire(false); }

std::unique_ptr<PgConnection> CloudConnectionPool::acquire(bool idleAllowed) {
  const CloudConfiguration configuration = source_();
  std::uint64_t setting = 0;
  for (;;) {
    std::unique_ptr<PgConnection> candidate;
    {
      MutexLock lock(mutex_);
      adopt(configuration.connectionString);
      setting = setting_;
      if (!idleAllowed || idle_.empty()) break;
      candidate = std::move(idle_.back());
      idle_.pop_back();
    }
    if (candidate->isReusable()) return candidate;
  }
  std::unique_ptr<PgConnection> connection;
  try {
    if (!configuration.isConfigured())
      failCloud(CloudErrorCode::NotAuthenticated, "No cloud account is configured: ",
                "set " + std::string(kCloudDatabaseEnvironmentVariable) + " or write the connection string to " +
                    CloudConfiguration::userSettingsFilePath(),
                CloudAccountProblem::NotConfigured);
    connection = PgConnection::open(configuration.connectionString);
  } catch (const CloudFailure& failure) {
    // The server no longer takes the setting (a password changed there): the sessions it let in
    // before go on, but are not lent any more, so that the account fails as one, not now and then.
    if (failure.error && cloudAccountProblem(*failure.error) != CloudAccountProblem::None) {
      MutexLock lock(mutex_);
      if (setting_ == setting) {
        idle_.clear();
        refused_ = true;
      }
    }
    throw ofSetting(failure, setting);
  }
  connection->connectionString_ = configuration.connectionString;
  connection->setting_ = setting;
  MutexLock lock(mutex_);
  if (setting_ == setting) refused_ = false;
  return connection;
}

bool CloudConnectionPool::adopt(const std::string& connectionString) {
  if (connectionString == connectionString_) return false;
  idle_.clear();
  connectionString_ = connectionString;
  ++setting_;
  refused_ = false;
  return true;
}

bool CloudConnectionPool::reloadConfiguration() {
  // Read before the lock: the source may read a file.
  const CloudConfiguration configuration = source_();
  MutexLock lock(mutex_);
  return adopt(configuration.connectionString);
}

std::uint64_t CloudConnectionPool::currentSetting() const {
  MutexLock lock(mutex_);
  return setting_;
}

CloudFailure CloudConnectionPool::ofSetting(const CloudFailure& failure, const PgConnection& connection) {
  return ofSetting(failure, connection.setting_);
}

CloudFailure CloudConnectionPool::ofSetting(const CloudFailure& failure, std::uint64_t setting) {
  if (!failure.error || cloudAccountProblem(*failure.error) == CloudAccountProblem::None) return failure;
  ValueDictionary info = failure.error->userInfo().asDictionary();
  info.set(std::string(kCloudAccountSettingKey), Value(static_cast<std::int64_t>(setting)));
  return CloudFailure(Error::make(failure.error->domain(), failure.error->code(), Value(std::move(info))));
}

bool CloudConnectionPool::isOfCurrentSetting(const Error& error) const {
  const Value& setting = error.userInfo()[kCloudAccountSettingKey];
  if (error.domain() != kCloudErrorDomain || !setting.isInteger()) return true;
  // Read before the lock: the source may read a file.
  return isOfSetting(error, source_());
}

bool CloudConnectionPool::isOfSetting(const Error& error, const CloudConfiguration& configuration) const {
  const Value& setting = error.userInfo()[kCloudAccountSettingKey];
  if (error.domain() != kCloudErrorDomain || !setting.isInteger()) return true;
  MutexLock lock(mutex_);
  return static_cast<std::uint64_t>(setting.asInt64()) == setting_ &&
         configuration.connectionString == connectionString_;
}

void CloudConnectionPool::release(std::unique_ptr<PgConnection> connection) {
  if (!connection || !connection->isReusable()) return;
  MutexLock lock(mutex_);
  if (connection->setting_ == setting_ && !refused_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

CloudSession::CloudSession(CloudContainer& container)
    : container_(container), connection_(container.connectionPool().acquire()) {}

CloudSession::~CloudSession() { container_.connectionPool().release(std::move(connection_)); }

// --- Field values --------------------------------------------------------------------------------

namespace {

bool encodeValue(const Value& value, json& out) {
  switch (value.type()) {
    case Value::Type::String:
      if (!isValidUtf8(value.asString()) || value.asString().find('\0') != std::string::npos) return false;
      out = json{{"s", value.asString()}};
      return true;
    case Value::Type::Int:
      out = json{{"i", value.asInt64()}};
      return true;
    case Value::Type::UInt:
      out = json{{"u", value.asUInt64()}};
      return true;
    case Value::Type::Bool:
      out = json{{"b", value.asBool()}};
      return true;
    case Value::Type::Double: {
      double d = value.asDouble();
      if (std::isnan(d))
        out = json{{"d", "NaN"}};
      else if (std::isinf(d))
        out = json{{"d", d > 0 ? "Infinity" : "-Infinity"}};
      else
        out = json{{"d", d}};
      return true;
    }
    case Value::Type::Date:
      out = json{{"t", value.asDate().timeIntervalSinceReferenceDate()}};
      return std::isfinite(value.asDate().timeIntervalSinceReferenceDate());
    case Value::Type::Data:
      out = json{{"x", base64Encode(ByteSpan(value.asData()))}};
      return true;
    case Value::Type::Array: {
      json items = json::array();
      for (const Value& item : value.asArray()) {
        if (item.isArray()) return false;
        json encoded;
        if (!encodeValue(item, encoded)) return false;
        items.push_back(std::move(encoded));
      }
      out = json{{"a", std::move(items)}};
      return true;
    }
    default:
      return false;
  }
}

// What the server sends is decoded only where the encoder above could have written it, so that a
// record read from the server can always be saved back (and archived).
std::optional<Value> decodeValue(const json& in, bool allowArray) {
  if (!in.is_object() || in.size() != 1) return std::nullopt;
  auto entry = in.begin();
  const std::string& tag = entry.key();
  const json& v = entry.value();
  if (tag == "s" && v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (!isValidUtf8(text) || text.find('\0') != std::string::npos) return std::nullopt;
    return Value(text);
  }
  if (tag == "i" && v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return Value(v.get<std::int64_t>());
  }
  if (tag == "u" && v.is_number_unsigned()) return Value(v.get<std::uint64_t>());
  if (tag == "u" && v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return Value(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  if (tag == "b" && v.is_boolean()) return Value(v.get<bool>());
  if (tag == "d" && v.is_number()) return Value(v.get<double>());
  if (tag == "d" && v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (s == "Infinity") return Value(std::numeric_limits<double>::infinity());
    if (s == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
    return std::nullopt;
  }
  if (tag == "t" && v.is_number()) {
    double seconds = v.get<double>();
    if (!std::isfinite(seconds)) return std::nullopt;
    return Value(Date(seconds));
  }
  if (tag == "x" && v.is_string()) {
    auto bytes = base64Decode(v.get<std::string>());
    if (!bytes) return std::nullopt;
    return Value(std::move(*bytes));
  }
  if (tag == "a" && v.is_array() && allowArray) {
    ValueArray items;
    for (const json& item : v) {
      auto decoded = decodeValue(item, false);
      if (!decoded) return std::nullopt;
      items.push_back(std::move(*decoded));
    }
    return Value(std::move(items));
  }
  return std::nullopt;
}

}  // namespace

bool fieldsAreEncodable(const ValueDictionary& fields, std::string* badKey) {
  for (const auto& [key, value] : fields) {
    json encoded;
    if (!isValidUtf8(key) || !encodeValue(value, encoded)) {
      if (badKey) *badKey = key;
      return false;
    }
  }
  return true;
}

std::string encodeFieldsJson(const ValueDictionary& fields) {
  json out = json::object();
  for (const auto& [key, value] : fields) {
    json encoded;
    if (encodeValue(value, encoded)) out[key] = std::move(encoded);
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

ValueDictionary decodeFieldsJson(const std::string& text) {
  ValueDictionary out;
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return out;
  for (const auto& [key, value] : parsed.items()) {
    if (key.empty() || key.size() > kMaxFieldKeyLength || !isValidUtf8(key)) continue;  // no record holds it
    if (auto decoded = decodeValue(value, true)) out.set(key, std::move(*decoded));
  }
  return out;
}

std::string jsonString(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace platform::detail

namespace platform {

void setCloudMessageHandler(CloudMessageHandler handler) {
  auto shared = handler ? std::make_shared<const CloudMessageHandler>(std::move(handler)) : nullptr;
  detail::MessageRoute& route = detail::messageRoute();
  MutexLock lock(route.mutex);
  route.handler = std::move(shared);
}

}  // namespace platform
