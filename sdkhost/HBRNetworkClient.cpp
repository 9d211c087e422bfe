/*
 * Runs each request as a chain of attempts on one session. make builds the session with a delegate
 * that holds only the optional pinner. attempt starts a data or download task and feeds its
 * outcome to HBRNetworkResponseHandler, and scheduleRetry turns a retryable outcome into a delayed
 * attempt with tries + 1. Every attempt and every pending retry captures a shared_ptr to the
 * client, which keeps it alive until the chain ends. The destructor then lets the session finish
 * its tasks and invalidate.
 */
#include "sdkhost/HBRNetworkClient.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "platform/dispatch/dispatch.h"
#include "platform/system/locks.h"
#include "sdkhost/BBXURLSession.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRNetworkResponseHandler.h"

using namespace platform;

// The session's delegate: answers server-trust challenges for the client.
class HBRNetworkClient::SessionDelegate : public HBRPinningSessionDelegate {
 public:
  using HBRPinningSessionDelegate::HBRPinningSessionDelegate;
};

std::shared_ptr<HBRNetworkClient> HBRNetworkClient::make(OperationQueuePtr queue,
                                                         std::optional<std::vector<CertificatePtr>> pinnedCertificates,
                                                         std::optional<URLSessionConfiguration> configuration) {
  auto client = platform::make<HBRNetworkClient>();
  // Without certificates certPinner_ stays null, and the delegate is built with that null pinner.
  if (pinnedCertificates) client->certPinner_ = HBRCertificatePinner::make(std::move(*pinnedCertificates));
  if (!configuration) configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
  client->session_ = BBXURLSession::sessionWithConfiguration(
      configuration, std::make_shared<SessionDelegate>(client->certPinner_), std::move(queue));
  // When no session can be made, the half-built client is discarded; its destructor skips the
  // session call because session_ is null.
  if (!client->session_) return nullptr;
  return client;
}

HBRNetworkClient::~HBRNetworkClient() {
  if (session_) session_->finishTasksAndInvalidate();
}

double HBRNetworkClient::retryDelay(double retryAfter, std::uint64_t tries, double jitter) {
  double n = tries == 0 ? 1.0 : static_cast<double>(tries);
  // Worked: with no Retry-After (2), tries 3 and jitter 1.0 give 2^3 = 8 s; Retry-After 5, tries 2
  // and jitter 1.1 give 25 × 1.1 = 27.5 s. Tries 0 and 1 both use exponent 1, and a Retry-After
  // below 2 counts as 2.
  return std::pow(std::max(2.0, retryAfter), n) * jitter;
}

double HBRNetworkClient::randomJitter() {
  static platform::Mutex mutex;  // drand48 keeps one state for the process
  // The bounds are the float values nearest 0.9 and 1.1, widened to double, so they differ
  // slightly from the decimals 0.9 and 1.1.
  constexpr double lower = static_cast<double>(0.9f);
  constexpr double upper = static_cast<double>(1.1f);
  platform::MutexLock lock(mutex);
  return lower + drand48() * (upper - lower);
}

void HBRNetworkClient::scheduleRetry(const URLResponsePtr& response, std::uint64_t tries,
                                     std::function<void()> attempt) {
  // An injected source replaces drand48 entirely, just as an injected scheduler replaces the
  // global queue's timer.
  double jitter = jitterSource_ ? jitterSource_() : randomJitter();
  double delay = retryDelay(HBRNetworkResponseHandler::retryValueForResponse(response), tries, jitter);
  if (retryScheduler_)
    retryScheduler_(delay, std::move(attempt));
  else
    DispatchQueue::global(DispatchPriority::Default)->after(delay, std::move(attempt));
}

template <class Payload>
void HBRNetworkClient::attempt(
    const URLRequest& request, std::uint64_t retryLimit, std::uint64_t tries,
    std::function<void(const std::optional<Payload>&, const URLResponsePtr&, const ErrorPtr&)> completion) {
  // shared_from_this needs the client to be owned by a shared_ptr, as make returns it; the
  // captured self keeps the client alive across the asynchronous callback.
  auto self = std::static_pointer_cast<HBRNetworkClient>(shared_from_this());
  auto handler = [self, request, retryLimit, tries, completion](const std::optional<Payload>& payload,
                                                                const URLResponsePtr& response, const ErrorPtr& error) {
    // The [&] capture holds because handleCompletedResponse calls its block before it returns.
    HBRNetworkResponseHandler::handleCompletedResponse(response, request, error, [&](bool retry, const ErrorPtr&) {
      if (!retry) {
        completion(payload, response, error);
      } else if (tries < retryLimit) {
        self->scheduleRetry(response, tries, [self, request, retryLimit, tries, completion] {
          self->attempt<Payload>(request, retryLimit, tries + 1, completion);
        });
      } else {
        // At the limit the last payload and response are dropped, and only the retry-limit error
        // is passed on.
        completion(std::nullopt, nullptr, HBRNetworkResponseHandler::errorForCode(kHBRNetworkErrorRetryLimit));
      }
    });
  };
  URLSessionTaskPtr task;
  if constexpr (std::is_same_v<Payload, Bytes>)
    task = session_->dataTaskWithRequest(request, handler);
  else
    task = session_->downloadTaskWithRequest(request, handler);
  if (!task) {
    completion(std::nullopt, nullptr, HBRNetworkResponseHandler::errorForCode(kHBRNetworkErrorNoTask));
    return;
  }
  task->resume();
}

void HBRNetworkClient::startDataTaskWithRequest(const URLRequest& request, std::uint64_t retryLimit,
                                                std::uint64_t tries, DataCompletion completion) {
  attempt<Bytes>(request, retryLimit, tries, std::move(completion));
}

void HBRNetworkClient::startDownloadTaskWithRequest(const URLRequest& request, std::uint64_t retryLimit,
                                                    std::uint64_t tries, DownloadCompletion completion) {
  attempt<std::string>(request, retryLimit, tries, std::move(completion));
}

void HBRNetworkClient::invalidateAndCancel() { session_->invalidateAndCancel(); }
