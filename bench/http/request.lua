-- wrk script for bench/http/run.sh.
-- QUILLMERE_BODY empty or unset: a plain GET of the URL. Otherwise POST it with the headers an
-- MCP client sends once initialized (SDK servers answer 406/415 without Accept/Content-Type).
-- done() prints one "RESULT key=value ..." line for the runner to parse.
local body = os.getenv("QUILLMERE_BODY")
if body ~= nil and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Accept"] = "application/json, text/event-stream"
  wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_s=%.3f p50_us=%d p90_us=%d p99_us=%d max_us=%d bytes=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration / 1e6,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    summary.bytes, e.connect, e.read, e.write, e.status, e.timeout))
end
