/*
 * Takes in video from the callers' threads, hands it to the decode thread in turns and collects
 * the results as statistics. Input is framed, queued and announced through changed_, which wakes
 * awaitTurn. A turn carries the current generations, and the decode thread gives them back with
 * its results, so that those of an older stream or viewport can be dropped. A failure or a stop
 * shuts the queue for good. After a failure the waits throw its text, unless the video has been
 * stopped.
 */
#include "decode/stream/video_exchange.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxFragmentBytes = 1 << 20;

}  // namespace

VideoExchange::VideoExchange(std::uint64_t epoch, PixelSize size)
    : viewport_{.size = size}, rates_(monotonic_now()), epoch_(epoch) {
  queue_.reset(epoch);
}

void VideoExchange::stop() {
  const std::scoped_lock lock(mutex_);
  stopped_ = true;
  shutQueue();
}

// Runs `takeInput` under the lock. What it throws is recorded as the stream's failure and never
// reaches the caller, who may be on a thread that knows nothing of the decoder.
template <typename Function>
void VideoExchange::receive(std::uint64_t epoch, Function takeInput) {
  const std::scoped_lock lock(mutex_);
  if (!accepts(epoch)) return;
  try {
    const std::uint64_t generation = queue_.generation();
    takeInput();
    // A new configuration or an overflow may have begun a generation, and then the placement
    // belongs to a picture of the old one.
    const bool restarted = queue_.generation() != generation;
    if (restarted) clearPlacement();
    // Most fragments complete no record, and give the decode thread nothing to do.
    if (restarted || queue_.size() != 0) changed_.notify_all();
  } catch (const std::exception& error) {
    recordFailure(error.what());
  }
}

void VideoExchange::feed(std::uint64_t epoch, ByteSpan bytes) {
  receive(epoch, [&] {
    require(bytes.size() <= kMaxFragmentBytes, "Viewer channel fragment exceeds bound");
    framer_.feed(bytes, [this](ReceiverPacket packet) { enqueue(std::move(packet)); });
  });
}

void VideoExchange::submit(std::uint64_t epoch, ReceiverPacket packet) {
  receive(epoch, [&] { enqueue(std::move(packet)); });
}

std::uint64_t VideoExchange::restart(std::uint64_t epoch) {
  const std::scoped_lock lock(mutex_);
  if (!accepts(epoch)) return 0;
  // Drops a record that is only half received, so the next fragment has to begin with a header.
  framer_.reset();
  restartQueue();
  return ++restartNumber_;
}

// Unlike restart, this keeps the framer and the restart number, so a half-received record can
// still be completed. The pictures that wait are dropped all the same, and the stream needs a key
// picture to resume.
void VideoExchange::resetStatistics(std::uint64_t epoch) {
  const std::scoped_lock lock(mutex_);
  if (accepts(epoch)) restartQueue();
}

void VideoExchange::setViewport(const Viewport& viewport) {
  // Checked outside receive, so a bad viewport throws to the caller and does not fail the stream.
  require(is_within_window_bounds(viewport.size) && viewport.zoom.isValid(),
          "Invalid viewer viewport");
  const std::scoped_lock lock(mutex_);
  if (stopped_ || viewport == viewport_) return;
  viewport_ = viewport;
  ++viewportGeneration_;
  clearPlacement();
  changed_.notify_all();
}

void VideoExchange::invalidate(bool staleCheck) {
  const std::scoped_lock lock(mutex_);
  if (!isRunning() || viewport_.size.isEmpty()) return;
  // Added to what is already set, so a later call without the check does not cancel an earlier
  // one.
  staleCheckRequested_ |= staleCheck;
  redrawRequested_ = true;
  changed_.notify_all();
}

ViewerVideoStatistics VideoExchange::statistics() {
  const std::scoped_lock lock(mutex_);
  ViewerVideoStatistics result = statistics_;
  if (isRunning()) result.rates = rates_.sample(monotonic_now());
  return result;
}

void VideoExchange::setCodec(VideoCodec codec) {
  const std::scoped_lock lock(mutex_);
  if (!isRunning() || codec == queue_.codec()) return;
  // This drops the configuration too, so pictures are refused until a record for the new codec
  // comes.
  queue_.reset(epoch_, codec);
  clearPlacement();
  changed_.notify_all();
}

std::optional<StreamConfiguration> VideoExchange::awaitConfiguration(Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !isRunning() || !queue_.configuration().empty(); });
  throwFailure();
  if (queue_.configuration().empty()) return std::nullopt;
  return StreamConfiguration{queue_.codec(), queue_.configuration()};
}

std::optional<VideoTurn> VideoExchange::awaitTurn(Generations seen, VideoCodec codec,
                                                  Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    return !isRunning() || queue_.size() != 0 || generations() != seen || redrawRequested_;
  });
  throwFailure();
  // Returns before anything is taken, so the picture and the requests stay for the caller that
  // comes back with the right codec.
  if (stopped_ || queue_.codec() != codec) return std::nullopt;

  // The generations and the picture are read under one lock and so belong together. When the time
  // is up there is still a turn, perhaps with nothing in it.
  VideoTurn turn{.generations = generations(),
                 .entry = queue_.pop(),
                 .viewport = viewport_,
                 .viewportChanged = viewportGeneration_ != seen.viewport,
                 .redraw = std::exchange(redrawRequested_, false)};
  // A caller that has seen nothing passes 0, while the constructor's reset has already made the
  // generation 1, so the first turn starts the decoder.
  if (queue_.generation() != seen.queue) {
    turn.newGeneration = queue_.configuration();
    turn.resetPresentation = std::exchange(resetPresentation_, false);
    clearPlacement();
  }
  turn.keyFrame = {.waitingForKeyFrame = queue_.isWaitingForKeyFrame(),
                   .discontinuity = queue_.takeDiscontinuity(),
                   .staleCheck = std::exchange(staleCheckRequested_, false) &&
                                 !viewport_.size.isEmpty() && !turn.newGeneration && !turn.entry};
  return turn;
}

bool VideoExchange::isStopped() const {
  const std::scoped_lock lock(mutex_);
  return stopped_;
}

// A stop and a failure begin a generation too, so nothing is current after them.
bool VideoExchange::isCurrent(std::uint64_t queueGeneration) const {
  const std::scoped_lock lock(mutex_);
  return queue_.generation() == queueGeneration;
}

bool VideoExchange::isCurrent(Generations seen) const {
  const std::scoped_lock lock(mutex_);
  return generations() == seen;
}

PixelSize VideoExchange::viewportSize() const {
  const std::scoped_lock lock(mutex_);
  return viewport_.size;
}

void VideoExchange::recordDecodeTime(std::uint64_t queueGeneration, Microseconds wait,
                                     Microseconds decoding) {
  const std::scoped_lock lock(mutex_);
  if (queue_.generation() == queueGeneration) rates_.countDecodeTime(wait, decoding);
}

void VideoExchange::recordDecodedFrame(std::uint64_t queueGeneration, PixelSize size) {
  const std::scoped_lock lock(mutex_);
  if (queue_.generation() != queueGeneration) return;
  rates_.countDecoded();
  ++statistics_.decodedFrames;
  statistics_.decodedRestart = restartNumber_;
  statistics_.decodedSize = size;
}

void VideoExchange::recordPresentation(Generations seen, const ViewerPlacement& placement,
                                       bool newFrame) {
  const std::scoped_lock lock(mutex_);
  if (generations() != seen) return;
  statistics_.placement = placement;
  // The generations can be current while the window still shows a picture from before a restart.
  // Its placement is kept, but it does not count as presented.
  statistics_.presented = placement.generation == seen.queue;
  if (!statistics_.presented) return;
  ++statistics_.presentedFrames;
  if (newFrame) rates_.countPresented();
}

void VideoExchange::fail(const char* text) {
  const std::scoped_lock lock(mutex_);
  // Work that a stop cut short has not failed.
  if (!stopped_) recordFailure(text);
}

std::optional<std::string> VideoExchange::failureToReport() const {
  const std::scoped_lock lock(mutex_);
  return stopped_ ? std::nullopt : failure_;
}

void VideoExchange::enqueue(ReceiverPacket packet) {
  const bool picture = packet.kind == RecordType::picture;
  const std::size_t bytes = packet.payload.size();
  const std::uint64_t generation = queue_.generation();
  const std::size_t waiting = queue_.size();
  // A malformed packet throws here, and is then not counted.
  const bool queued = queue_.push(epoch_, std::move(packet), monotonic_now());
  if (!picture) return;
  // A new generation means that the push flushed what was waiting. With four waiting, a fifth
  // picture drops 4 + 1 = 5, or only the 4 if it is a key picture and is kept.
  const std::size_t flushed = queue_.generation() != generation ? waiting : 0;
  rates_.countReceived(bytes, flushed + (queued ? 0 : 1));
}

void VideoExchange::restartQueue() {
  // A new window also leaves out the pictures that the restart is about to drop. The totals in
  // statistics_ go on.
  rates_ = ViewerRateWindow(monotonic_now());
  resetPresentation_ = true;
  queue_.restart();
  clearPlacement();
  changed_.notify_all();
}

void VideoExchange::recordFailure(const char* text) {
  // Nothing clears this, so isRunning stays false from here on.
  if (!failure_) failure_ = text;
  statistics_.failed = true;
  shutQueue();
}

void VideoExchange::throwFailure() const {
  // After a stop the waits come back empty, even if there was a failure before it.
  if (failure_ && !stopped_) throw std::runtime_error(*failure_);
}

void VideoExchange::shutQueue() {
  // The new generation makes results from work still under way out of date.
  queue_.disarm();
  framer_.reset();
  clearPlacement();
  changed_.notify_all();
}

void VideoExchange::clearPlacement() {
  statistics_.placement = {};
  statistics_.presented = false;
}

}  // namespace pelmar
