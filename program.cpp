/*
 * A runner thread performs the start-up and then sleeps on a small queue until a front end ends or
 * a stop closes the queue. Front ends put their outcomes there from detached threads; run takes
 * one, and an error in it goes to ConsoleFatal. Start creates the queue, so it must come before
 * StartFrontEnd.
 */
#include "program.h"

#include <cstdio>

#include "pkg/logger/console.h"

void FrontEndOutcomes::put(vexo10::Status outcome) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || values_.size() >= room_) return;
    values_.push_back(std::move(outcome));
  }
  cv_.notify_all();
}

void FrontEndOutcomes::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<vexo10::Status> FrontEndOutcomes::take() {
  std::unique_lock lock(mu_);
  // Values go before the closed flag: with one value left in a closed queue, the first take
  // returns it and the next returns nothing.
  cv_.wait(lock, [&] { return !values_.empty() || closed_; });
  if (values_.empty()) return std::nullopt;
  auto value = std::move(values_.front());
  values_.pop_front();
  return value;
}

Program::~Program() {
  // The front ends are never shut down: run may still wait when the process ends.
  if (runner_.joinable()) runner_.detach();
}

vexo10::Status Program::Start() {
  // Set before the thread starts, because run and StartFrontEnd read outcomes_ without a lock.
  outcomes_ = std::make_shared<FrontEndOutcomes>(2);
  runner_ = std::thread([this] { run(); });
  return {};
}

vexo10::Status Program::Stop() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
    // The swap lets the hooks run outside stopMu_, so a hook may call OnStop, and a second Stop
    // finds none to repeat.
    hooks.swap(stopHooks_);
  }
  for (auto& hook : hooks) hook();
  if (outcomes_) outcomes_->close();
  logger::ConsoleLog("Служба остановлена");
  return {};
}

void Program::OnStop(std::function<void()> hook) {
  {
    std::lock_guard lock(stopMu_);
    if (!stopping_) {
      stopHooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();  // added after the stop began: it is due at once
}

void Program::RefusedStop(const std::string& text) {
  std::function<void(const std::string&)> report;
  {
    std::lock_guard lock(stopMu_);
    // Copied so that the report runs outside the lock and may itself call OnRefusedStop.
    report = refusedStopReport_;
  }
  if (report) {
    report(text);
  } else {
    logger::ConsoleLog(text);
  }
}

void Program::OnRefusedStop(std::function<void(const std::string&)> report) {
  std::lock_guard lock(stopMu_);
  refusedStopReport_ = std::move(report);
}

void Program::StartFrontEnd(std::string startLine, std::function<vexo10::Status()> serve) {
  // The task holds its own reference: it may outlive Stop and even run.
  std::thread([outcomes = outcomes_, startLine = std::move(startLine), serve = std::move(serve)] {
    std::fputs(startLine.c_str(), stdout);
    std::fflush(stdout);
    outcomes->put(serve());
  }).detach();
}

void Program::Join() {
  if (runner_.joinable()) runner_.join();
}

void Program::run() {
  if (startup_) startup_(*this);
  auto first = outcomes_->take();
  if (first && !first->has_value()) logger::ConsoleFatal(fmt::format("Server error: {}", first->error().text()));
}
