// tcp_internal.h - state shared by the files of the TCP transport.
#pragma once

// System error number of the calling thread's last failed connect.
int tcp_last_error();
void tcp_set_last_error(int err);
// Milliseconds of one whole wait of this thread's exchange (HSMTimeout),
// whatever remains of its deadline.
int tcp_wait_limit_ms();
