/*
 * Turns the text given for a WiFi link into an IPv4 address and port, and gathers the instruments
 * that answer a DNS-SD browse. resolveWiFi tries the cheapest reading first: dotted address, then
 * the system's resolver, then search with the name; discoverInstruments repeats search with an
 * empty name. The library answers through onSearch, which fills the one Answers object that search
 * waits on. Because that object is shared by the whole process, two searches must not overlap.
 */
#include "tools/groovebox-host/wifi_address.h"

#include <tolvane.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "tools/groovebox-host/progress.h"

namespace host {

namespace {

// The answers of libtolvane's search (its callback carries no context: one
// search at a time).
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WiFiPlace> found;
  int last = -1;  // the last result code
  std::uint64_t count = 0;
};
Answers& answers() {
  static Answers* a = new Answers();  // a late callback may come while the program ends
  return *a;
}

// Only result 0 with an address adds a place; other results just update last, which search reads
// to decide whether to go on waiting. The address is copied into a std::string here, under the
// mutex.
void onSearch(int result, const char* address, int port) {
  Answers& a = answers();
  std::lock_guard lock(a.mutex);
  a.last = result;
  ++a.count;
  if (result == 0 && address) a.found.push_back({address, port});
  a.changed.notify_all();
}

// "HOST" and "PORT" of "HOST[:PORT]"; port 0 when absent, -1 when ill-formed.
std::pair<std::string, int> split(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return {text, 0};
  const std::string port = text.substr(colon + 1);
  // At most five digits reach stoi, so it can neither throw nor overflow. "70000" passes here and
  // becomes -1 by the range check below; a written "0" becomes -1 too, which keeps 0 free to mean
  // "no port given".
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return {text.substr(0, colon), -1};
  const int number = std::stoi(port);
  return {text.substr(0, colon), number >= 1 && number <= 65535 ? number : -1};
}

// One search through libtolvane: name empty browses. Waits for its end
// (an answer for a name, result 2 or the time for a browse).
std::vector<WiFiPlace> search(const std::string& name, std::chrono::seconds limit, int* lastResult) {
  Answers& a = answers();
  {
    // Reset before the search starts, otherwise the result of the previous search would end the
    // wait below at once.
    std::lock_guard lock(a.mutex);
    a.found.clear();
    a.last = -1;
  }
  TolvaneSetIPAddressSearchCallback(&onSearch);
  TolvaneSearchIPAddress(name.empty() ? nullptr : name.c_str());
  WaitIndicator wait;
  wait.begin(name.empty() ? "looking for instruments on the network (DNS-SD)"
                          : "looking for the instrument \"" + name + "\" on the network (DNS-SD)",
             limit);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(a.mutex);
  for (;;) {
    // A browse goes on past single answers until result 2, while a search for a name ends at the
    // first result of any kind; -1 means nothing has come yet.
    const bool ended = name.empty() ? a.last == 2 : a.last >= 0;
    if (ended || std::chrono::steady_clock::now() >= until) break;
    // The 100 ms cap keeps the indicator moving and the deadline checked even when no callback
    // comes.
    a.changed.wait_for(lock, std::chrono::milliseconds(100));
    // Released while the indicator is updated, so that onSearch need not wait for it.
    lock.unlock();
    wait.tick();
    lock.lock();
  }
  // Copied under the lock, as onSearch stays registered until further down and may still append.
  std::vector<WiFiPlace> found = a.found;
  if (lastResult) *lastResult = a.last;
  lock.unlock();
  wait.clear();
  TolvaneSetIPAddressSearchCallback(nullptr);
  return found;
}

}  // namespace

std::string wifiSyntaxProblem(const std::string& text) {
  const auto [host, port] = split(text);
  if (host.empty()) return "\"" + text + "\" names no address, host or instrument";
  if (port < 0) return "\"" + text + "\" has no port of 1 to 65535 after the colon";
  return {};
}

// error must not be null: it is written on each failure and left alone on success.
std::optional<WiFiPlace> resolveWiFi(const std::string& text, std::string* error) {
  if (std::string problem = wifiSyntaxProblem(text); !problem.empty()) {
    *error = problem;
    return std::nullopt;
  }
  const auto [host, port] = split(text);
  in_addr dotted{};
  if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) return WiFiPlace{host, port ? port : kInstrumentPort};
  // A host name, by the system's resolver (IPv4: the link's addresses are).
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (resolved == 0 && list) {
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, address, sizeof address);
    freeaddrinfo(list);
    return WiFiPlace{address, port ? port : kInstrumentPort};
  }
  if (list) freeaddrinfo(list);
  // An instrument's DNS-SD name, with the port of its service.
  int result = -1;
  // Blocks for up to four seconds. A port in the text wins over the one the service gives.
  const auto found = search(host, std::chrono::seconds(4), &result);
  if (!found.empty()) return WiFiPlace{found.front().address, port ? port : found.front().port};
  *error = "cannot find \"" + host + "\": not a host name (" + gai_strerror(resolved) +
           ") nor an instrument that DNS-SD discovery resolves (" +
           (result < 0 ? std::string("no answer") : std::string(TolvaneSearchResultText(result))) +
           "); `groovebox-host discover` lists the instruments found";
  return std::nullopt;
}

std::vector<WiFiPlace> discoverInstruments(std::chrono::seconds duration) {
  std::vector<WiFiPlace> all;
  const auto until = std::chrono::steady_clock::now() + duration;
  // The time is checked only between rounds, so there is at least one and the last may overrun:
  // with a duration of 5 s, a round ending at 4 s is followed by another that may last until 8 s.
  do {
    for (const WiFiPlace& place : search("", std::chrono::seconds(4), nullptr)) {
      bool known = false;
      // Address and port must both match, so one address with two ports stays as two places.
      for (const WiFiPlace& p : all) known |= p.address == place.address && p.port == place.port;
      if (!known) all.push_back(place);
    }
  } while (std::chrono::steady_clock::now() < until);
  return all;
}

}  // namespace host
