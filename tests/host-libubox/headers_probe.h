/* The two probes of the header compile test: one built as C, one as C++ */
#ifndef HEADERS_PROBE_H
#define HEADERS_PROBE_H

#ifdef __cplusplus
extern "C" {
#endif

int headers_probe_c(void);
int headers_probe_cxx(void);

#ifdef __cplusplus
}
#endif

#endif
