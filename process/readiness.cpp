#include "process/readiness.h"

#include <systemd/sd-daemon.h>

void Readiness::FrontEndListening() {
  // sd_notify keeps NOTIFY_SOCKET set (first argument 0): STOPPING=1 goes the same way later.
  if (waiting_.fetch_sub(1) == 1) (void)sd_notify(0, "READY=1");
}

void Readiness::Stopping() { (void)sd_notify(0, "STOPPING=1"); }
