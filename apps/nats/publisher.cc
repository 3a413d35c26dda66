#include "apps/nats/publisher.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "apps/nats/client.h"
#include "apps/nats/naming.h"

namespace quorl::nats {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(5);
constexpr size_t kBatch = 256;                           // messages sent per turn of the lock
constexpr int64_t kDuplicateWindowNs = 120'000'000'000;  // JetStream's default, made explicit

bool CoversQuorl(const jsStreamConfig* cfg) {
  for (int i = 0; cfg != nullptr && i < cfg->SubjectsLen; ++i) {
    const std::string_view s = cfg->Subjects[i];
    if (s == FleetFilter() || s == ">") return true;
  }
  return false;
}

std::string SubjectList(const jsStreamConfig* cfg) {
  std::string list;
  for (int i = 0; cfg != nullptr && i < cfg->SubjectsLen; ++i) {
    if (!list.empty()) list += ", ";
    list += cfg->Subjects[i];
  }
  return list.empty() ? "none" : list;
}

}  // namespace

struct Publisher::Link {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
};

// The library's callbacks, on its threads.
struct Callbacks {
  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK) id = nullptr;
    static_cast<Publisher*>(closure)->OnAck(id, pa != nullptr && pae == nullptr,
                                            pa != nullptr && pa->Duplicate);
    natsMsg_Destroy(msg);
  }
};

Publisher::Publisher(PublisherConfig config, Backlog* backlog)
    : config_(std::move(config)), backlog_(backlog) {}

Publisher::~Publisher() {
  Stop(0);
  TearDown();
}

void Publisher::Tell(const std::string& line) {
  if (config_.status) config_.status(line);
}

bool Publisher::Connect(std::string* error, Failure* failure) {
  Link* l = new Link;
  natsStatus s = natsOptions_Create(&l->options);
  if (s == NATS_OK) s = SetServers(l->options, config_.url);
  // Reconnecting is ours (Run): a connection that broke is closed, so that
  // nothing queued in the library goes out ahead of the messages sent again.
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(l->options, false);
  if (s == NATS_OK) s = natsOptions_SetTimeout(l->options, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(l->options, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(l->options, 2);
  if (s == NATS_OK && !config_.credsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(l->options, config_.credsFile.c_str(), nullptr);
  }
  if (s == NATS_OK && !config_.user.empty()) {
    s = natsOptions_SetUserInfo(l->options, config_.user.c_str(), config_.password.c_str());
  }
  if (s != NATS_OK) {
    *error = "NATS options: " + StatusText(s);
    *failure = Failure::kUnreachable;
    natsOptions_Destroy(l->options);
    delete l;
    return false;
  }
  s = natsConnection_Connect(&l->connection, l->options);
  if (s == NATS_OK) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    jo.PublishAsync.MaxPending = config_.maxInFlight * 2;
    jo.PublishAsync.AckHandler = &Callbacks::OnAck;
    jo.PublishAsync.AckHandlerClosure = this;
    s = natsConnection_JetStream(&l->js, l->connection, &jo);
  }
  if (s != NATS_OK) {
    const std::string text = StatusText(s);
    if (s == NATS_CONNECTION_AUTH_FAILED || text.find("uthorization") != std::string::npos) {
      *failure = Failure::kCredentials;
      *error = "the NATS server at " + config_.url + " refused the credentials: " + text;
    } else {
      *failure = Failure::kUnreachable;
      *error = "cannot connect to the NATS server at " + config_.url + ": " + text;
    }
    link_ = l;
    TearDown();
    return false;
  }
  link_ = l;
  connected_ = true;
  return true;
}

Failure Publisher::SetUpStream(std::string* error) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, link_->js, config_.stream.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    const char* subjects[] = {nullptr};
    const std::string filter = FleetFilter();
    subjects[0] = filter.c_str();
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = config_.stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.MaxAge = config_.maxAgeSeconds * 1'000'000'000;
    cfg.MaxBytes = config_.maxBytes;
    cfg.Replicas = config_.replicas;
    cfg.Duplicates = kDuplicateWindowNs;
    code = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, link_->js, &cfg, nullptr, &code);
    if (s == NATS_OK) {
      Tell("created the JetStream stream " + config_.stream + " (subjects " + filter + ")");
    } else {
      // Robots that start together on a fresh server race to create the
      // stream, and the loser's create may be refused in several ways (the
      // name exists, or its subjects now overlap the winner's, which are the
      // same). Whatever the refusal, a stream of that name that exists now is
      // used like one found at first; only when there is none does the
      // refusal stand.
      jsStreamInfo* now = nullptr;
      jsErrCode again = static_cast<jsErrCode>(0);
      if (js_GetStreamInfo(&now, link_->js, config_.stream.c_str(), nullptr, &again) == NATS_OK) {
        si = now;
        s = NATS_OK;
      }
    }
  }
  if (s != NATS_OK) {
    std::string text = StatusText(s);
    if (code == JSStreamSubjectOverlapErr) {
      *error = "cannot create the JetStream stream " + config_.stream + ": its subjects " +
               FleetFilter() + " overlap those of another stream";
      return Failure::kStreamConflict;
    }
    if (s == NATS_NO_RESPONDERS || code == JSNotEnabledErr || code == JSNotEnabledForAccountErr) {
      *error = "JetStream is not enabled on the NATS server at " + config_.url;
      return Failure::kJetStream;
    }
    *error = "cannot set up the JetStream stream " + config_.stream + ": " + text;
    return Failure::kJetStream;
  }
  Failure f = Failure::kNone;
  if (!CoversQuorl(si->Config)) {
    *error = "the JetStream stream " + config_.stream + " exists with the subjects " +
             SubjectList(si->Config) + ", not " + FleetFilter() +
             " (name another stream with --stream)";
    f = Failure::kStreamConflict;
  }
  jsStreamInfo_Destroy(si);
  return f;
}

Failure Publisher::Start(std::string* error) {
  Failure failure = Failure::kNone;
  if (!Connect(error, &failure)) return failure;
  failure = SetUpStream(error);
  if (failure != Failure::kNone) {
    TearDown();
    return failure;
  }
  counts_.connects = 1;
  thread_ = std::thread([this] { Run(); });
  return Failure::kNone;
}

void Publisher::TearDown() {
  connected_ = false;
  if (link_ == nullptr) return;
  if (link_->js != nullptr) jsCtx_Destroy(link_->js);
  if (link_->connection != nullptr) {
    natsConnection_Close(link_->connection);
    natsConnection_Destroy(link_->connection);
  }
  if (link_->options != nullptr) natsOptions_Destroy(link_->options);
  delete link_;
  link_ = nullptr;
}

// The messages still waiting for acknowledgements are taken back from the
// library (their acknowledgements, should they still come, are discarded).
void Publisher::TakeBackPending() {
  if (link_ == nullptr || link_->js == nullptr) return;
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, link_->js) == NATS_OK) natsMsgList_Destroy(&pending);
}

bool Publisher::Push(Message&& m) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool kept = backlog_->Push(std::move(m));
  // Wake-ups cost more than the rest of a message's way: only a thread that
  // waits for work is woken.
  if (idle_) wake_.notify_all();
  return kept;
}

size_t Publisher::PushAll(std::vector<Message>* batch) {
  if (batch->empty()) return 0;
  size_t dropped = 0;
  std::lock_guard<std::mutex> lock(mu_);
  for (Message& m : *batch) dropped += backlog_->Push(std::move(m)) ? 0 : 1;
  batch->clear();
  if (idle_) wake_.notify_all();
  return dropped;
}

void Publisher::FlushLoss() {
  std::lock_guard<std::mutex> lock(mu_);
  backlog_->FlushLoss();
  wake_.notify_all();
}

void Publisher::OnAck(const char* id, bool ok, bool duplicate) {
  std::lock_guard<std::mutex> lock(mu_);
  // The sending thread needs to hear of an acknowledgement only when it
  // waits for room, an error, or the end.
  const bool wasFull = inFlight_ >= config_.maxInFlight;
  inFlight_ = std::max(0, inFlight_ - 1);
  if (!ok) {
    needRewind_ = true;
  } else if (id != nullptr && backlog_->Ack(id)) {
    ++counts_.acked;
    if (duplicate) ++counts_.duplicates;
  }
  if (wasFull || draining_ || !ok) wake_.notify_all();
}

void Publisher::Run() {
  auto backoff = kFirstBackoff;
  bool told = false;
  std::vector<const Message*> batch;
  batch.reserve(kBatch);
  auto lostAt = SteadyClock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // The library's closed callback could outlive a connection (and this
    // object); its state is read here instead.
    if (link_ != nullptr && natsConnection_Status(link_->connection) == NATS_CONN_STATUS_CLOSED) {
      connected_ = false;
    }
    if (link_ == nullptr || !connected_) {
      if (link_ != nullptr) {
        lock.unlock();
        TearDown();
        lock.lock();
        backlog_->Rewind();
        inFlight_ = 0;
        needRewind_ = false;
        ++counts_.resends;
        if (!told) Tell("the NATS connection was lost; reconnecting");
        told = true;
        lostAt = SteadyClock::now();
      }
      wake_.wait_for(lock, backoff, [this] { return stopping_; });
      if (stopping_) break;
      lock.unlock();
      std::string error;
      Failure failure;
      const bool ok = Connect(&error, &failure);
      lock.lock();
      if (!ok) {
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        continue;
      }
      ++counts_.connects;
      backoff = kFirstBackoff;
      told = false;
      const double away = std::chrono::duration<double>(SteadyClock::now() - lostAt).count();
      char line[96];
      std::snprintf(line, sizeof line, "the NATS connection is back after %.1f s", away);
      Tell(line);
      continue;
    }
    if (needRewind_) {
      // An acknowledgement failed (the stream's leader moved, the server
      // is slow): send everything unacknowledged again, in order, shortly.
      needRewind_ = false;
      lock.unlock();
      TakeBackPending();
      lock.lock();
      backlog_->Rewind();
      inFlight_ = 0;
      ++counts_.resends;
      wake_.wait_for(lock, kFirstBackoff, [this] { return stopping_; });
      continue;
    }
    const std::string problem = backlog_->TakeSpoolProblem();
    if (!problem.empty()) Tell(problem);
    // Up to a batch of messages is taken under the lock and sent outside
    // it. The entries stay put meanwhile: a deque keeps its elements where
    // they are on push_back, and only acknowledged ones are popped, which
    // these cannot be before they are sent; Rewind runs on this thread.
    batch.clear();
    while (batch.size() < kBatch && inFlight_ < config_.maxInFlight) {
      const Message* m = backlog_->NextToSend();
      if (m == nullptr) break;
      // The library writes subjects and headers into its protocol lines as
      // given: a message it cannot carry would break the connection (or
      // inject commands), and one outside this robot's subjects would reach
      // the server as a request. Neither goes out.
      std::string why;
      if (!(config_.robot.empty() ? CheckSendable(*m, &why)
                                  : CheckOwnMessage(*m, config_.robot, &why))) {
        if (counts_.refused++ == 0) {
          Tell("a message was not published (" + why + "); any more are counted");
        }
        backlog_->DiscardLastSent();
        if (draining_) wake_.notify_all();
        continue;
      }
      batch.push_back(m);
      ++inFlight_;
    }
    if (batch.empty()) {
      idle_ = true;
      wake_.wait_for(lock, std::chrono::milliseconds(50));
      idle_ = false;
      continue;
    }
    counts_.published += batch.size();
    jsCtx* js = link_->js;
    lock.unlock();
    size_t sent = 0;
    natsStatus s = NATS_OK;
    for (; sent < batch.size() && s == NATS_OK; ++sent) {
      const Message* m = batch[sent];
      natsMsg* msg = nullptr;
      s = natsMsg_Create(&msg, m->subject.c_str(), nullptr, m->payload.data(),
                         static_cast<int>(m->payload.size()));
      for (const auto& [name, value] : m->headers) {
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, name.c_str(), value.c_str());
      }
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, kMsgIdHeader, m->id.c_str());
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = config_.ackTimeoutMs;
      if (s == NATS_OK) s = js_PublishMsgAsync(js, &msg, &po);
      natsMsg_Destroy(msg);
    }
    lock.lock();
    if (s != NATS_OK) {
      // The failed one and those after it were not sent: everything
      // unacknowledged goes again once the connection is sound.
      inFlight_ = std::max(0, inFlight_ - static_cast<int>(batch.size() - sent + 1));
      needRewind_ = true;
    }
  }
}

bool Publisher::Stop(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  if (thread_.joinable()) {
    draining_ = true;
    wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [this] { return backlog_->empty(); });
  }
  const bool drained = backlog_->empty();
  stopping_ = true;
  wake_.notify_all();
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  TearDown();
  return drained;
}

PublisherCounts Publisher::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

size_t Publisher::backlogMessages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backlog_->inMemory();
}

}  // namespace quorl::nats
