// The HTTP/1.1 client over host sockets, the HTTP utilities (URIs, percent and base64
// coding in guest memory) and the HTTPS library's flag. Requests are plain HTTP over
// TCP; a transaction whose scheme is https is refused before anything is sent, since
// there is no TLS layer.
#pragma once
#include <string>
#include <vector>

#include "guest_program.h"

// ---- Client (main-registry handlers) ---------------------------------------------------
i32 cellHttpInit(u32 pool, u32 pool_size);
i32 cellHttpEnd();
i32 cellHttpCreateClient(u32 client_out);
i32 cellHttpDestroyClient(u32 client);
i32 cellHttpCreateTransaction(u32 trans_out, u32 client, u32 method, u32 uri);
i32 cellHttpDestroyTransaction(u32 trans);
i32 cellHttpSendRequest(u32 trans, u32 body, u32 body_size, u32 sent_out);
i32 cellHttpRecvResponse(u32 trans, u32 buffer, u32 size, u32 received_out);
i32 cellHttpResponseGetStatusCode(u32 trans, u32 status_out);
i32 cellHttpResponseGetContentLength(u32 trans, u32 length_out);
i32 cellHttpResponseGetAllHeaders(u32 trans, u32 headers_out, u32 count_out, u32 pool, u32 pool_size,
                                  u32 required_out);
i32 cellHttpGetResponseContentLength(u32 trans, u32 length_out);
i32 cellHttpGetStatusCode(u32 trans, u32 status_out);
i32 cellHttpSetResolveTimeOut(u32 trans, u32 us);
i32 cellHttpSetConnectTimeOut(u32 trans, u32 us);
i32 cellHttpSetSendTimeOut(u32 trans, u32 us);
i32 cellHttpSetRecvTimeOut(u32 trans, u32 us);
i32 cellHttpSetRequestContentLength(u32 trans, u64 length);
i32 cellHttpAddRequestHeader(u32 trans, u32 name, u32 value);
i32 cellHttpAbortTransaction(u32 trans);

// ---- The response head (pure functions over received bytes) -------------------------
// The head's length through its CR LF CR LF in [data, data + n), 0 when it is not complete.
u32 cellHttp_head_length(const char* data, u32 n);
// The status of "HTTP/%d.%d %d" at the start of the head; false with fewer than three numbers.
bool cellHttp_status_line(const std::string& head, i32* status);
// The Content-Length of the head: the first header line (after the status line) whose
// name is "content-length" in any letter case, followed by a colon; spaces and tabs
// skipped, the decimal value as strtoull reads it. False when there is none.
bool cellHttp_content_length(const std::string& head, u64* length);
struct cellHttp_header {
  std::string name, value;
};
// The header lines of the head after the status line up to the blank line, each without
// its trailing CR: a line with a colon after at least one character is a header (name as
// it is, value without leading spaces and tabs); other lines are skipped.
std::vector<cellHttp_header> cellHttp_split_headers(const std::string& head);
// A socket time-out in milliseconds from microseconds: t / 1000, 1 for 1-999, 0 stays 0.
u32 cellHttp_timeout_ms(u32 us);
// The URL or path as logs show it: the query after '?' becomes "?<N bytes>".
std::string cellHttp_log_url(const char* url);

// ---- Utilities (main-registry handlers; stateless) -----------------------------------
i32 cellHttpUtilParseUri(u32 record, u32 text);
i32 cellHttpUtilBuildUri(u32 buffer, u32 size, u32 record, u32 length_out);
i32 cellHttpUtilEscapeUri(u32 out, u32 out_size, u32 in, u32 in_length, u32 length_out);
i32 cellHttpUtilUnescapeUri(u32 out, u32 out_size, u32 in, u32 length_out);
i32 cellHttpUtilFormUrlEncode(u32 out, u32 out_size, u32 name, u32 value, u32 length_out);
i32 cellHttpUtilBase64Encode(u32 out, u32 out_size, u32 in, u32 in_length, u32 length_out);
i32 cellHttpUtilBase64Decode(u32 out, u32 out_size, u32 in, u32 in_length, u32 length_out);

// The utilities' cores over host buffers (the handlers and the fuzz targets use them).
struct cellHttp_uri {
  std::string scheme, host, path, query, fragment, user, password;
  u32 port;
  bool port_refused;  // a port above 65,535
};
cellHttp_uri cellHttp_parse_uri(const char* text);
// Decoded bytes into out (room `size`): 0, 0x80711003 or 0x80711004 as the handler answers; *written the bytes.
i32 cellHttp_base64_decode(u8* out, u32 size, const char* in, u32 in_length, u32* written);

// ---- HTTPS (main-registry handlers) ------------------------------------------------------
i32 cellHttpsInit(u32 ca_cert_count);
i32 cellHttpsEnd();
i32 cellHttpsSetCACert(u32 handle, u32 unused, u32 size, u32 type);
i32 cellHttpsSetClientCert(u32 handle);
i32 cellHttpsClearCerts(u32 handle);
i32 cellHttpsSetVerifyLevel(u32 handle, u32 peer, u32 host);
i32 cellHttpsGetCertInfo(u32 handle, u32 info_out);

// Tests: the client's tables (sockets closed) and the HTTPS flag back to the start.
void cellHttp_reset();
void cellHttps_reset();
