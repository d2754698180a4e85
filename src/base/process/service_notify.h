// Readiness and main-process notices to the service manager that started the
// daemon (the datagram socket named by NOTIFY_SOCKET), so that a service
// declared Type=notify is ready when it serves and follows an upgrade to the
// new process.
#pragma once

// Sends the state lines ("READY=1", "MAINPID=n\nREADY=1"); false when no
// service manager asked for notices or the notice could not be sent.
bool service_notify(const char *state);
