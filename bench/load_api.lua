-- wrk script for bench/load_day.sh: walks the web interface's request mix
-- against `kestrovan serve` with the login cookie (KV_TOKEN) and writes
-- requests, errors and p50/p99 latency per endpoint to KV_REPORT. Run with
-- one connection per thread (-t N -c N): each thread then has one request
-- in flight, so a response belongs to the last request made.
-- Latency needs a sub-millisecond monotonic clock, which wrk's Lua lacks
-- (os.clock is CPU time, os.time whole seconds); LuaJIT's FFI reads the
-- kernel's CLOCK_MONOTONIC directly.
local ffi = require("ffi")
ffi.cdef[[
  typedef struct { long tv_sec; long tv_nsec; } mono_time;
  int clock_gettime(int clk, mono_time *out);
]]
local mono = ffi.new("mono_time")
local function now_ms()
  ffi.C.clock_gettime(1, mono)  -- CLOCK_MONOTONIC
  return tonumber(mono.tv_sec) * 1000 + tonumber(mono.tv_nsec) / 1e6
end

local token = os.getenv("KV_TOKEN") or ""
-- name, path, weight
local mix = {
  { "session",  "/api/session", 2 },
  { "overview", "/api/overview?days=7", 3 },
  { "sites",    "/api/sites?days=7", 2 },
  { "range",    "/api/range?site_id=1&compare=prevday", 2 },
  { "realtime", "/api/realtime", 4 },
  { "summary",  "/api/site/1/summary", 2 },
  { "trend",    "/api/site/1/trend?mode=minute", 1 },
  { "uris",     "/api/site/1/uris?order=request&limit=100", 1 },
  { "ips",      "/api/site/1/ips?limit=200", 1 },
  { "referers", "/api/site/1/referers", 1 },
  { "devices",  "/api/site/1/devices", 1 },
  { "spiders",  "/api/site/1/spiders", 1 },
  { "logs",     "/api/logs?site_id=1&page=1&size=50&uri=news", 2 },
  { "export",   "/api/export?kind=logs&site_id=1&uri=news", 1 },
}
local cycle = {}
for i, m in ipairs(mix) do
  for _ = 1, m[3] do cycle[#cycle + 1] = i end
end

local threads = {}
function setup(thread)
  thread:set("id", #threads)
  threads[#threads + 1] = thread
end

local pos, current, started = 0, 1, 0
local report = os.getenv("KV_REPORT") or "/tmp/kv_load_api"
local buf, out = {}, nil

-- Each thread appends "endpoint milliseconds status" lines to a file of its
-- own (wrk cannot hand large tables from the threads to done()).
local function flush()
  if #buf == 0 then return end
  out = out or io.open(report .. ".t" .. id, "w")
  out:write(table.concat(buf))
  out:flush()
  buf = {}
end

function init(args)
  pos = id * 7  -- threads start at different points of the cycle
end

function request()
  pos = pos % #cycle + 1
  current = cycle[pos]
  started = now_ms()
  return wrk.format("GET", mix[current][2], { ["Cookie"] = "kv_token=" .. token })
end

local err_shown = {}
function response(status, headers, body)
  local name = mix[current][1]
  buf[#buf + 1] = string.format("%s %.3f %d\n", name, now_ms() - started, status)
  if status ~= 200 and (err_shown[name] or 0) < 3 then
    -- The first few error replies of each endpoint and thread, for the report.
    err_shown[name] = (err_shown[name] or 0) + 1
    local e = io.open(report .. ".errors", "a")
    e:write(string.format("%s %d %s\n", mix[current][1], status, (body or ""):sub(1, 200):gsub("\n", " ")))
    e:close()
  end
  if #buf >= 50 then flush() end
end

function done(summary, latency, requests)
  local lat, errs = {}, {}
  for _, m in ipairs(mix) do
    lat[m[1]] = {}
    errs[m[1]] = 0
  end
  for i = 0, #threads - 1 do
    local f = io.open(report .. ".t" .. i, "r")
    if f then
      for line in f:lines() do
        local name, ms, status = line:match("^(%S+) (%S+) (%d+)$")
        if name and lat[name] then
          local l = lat[name]
          l[#l + 1] = tonumber(ms)
          if tonumber(status) ~= 200 then errs[name] = errs[name] + 1 end
        end
      end
      f:close()
      os.remove(report .. ".t" .. i)
    end
  end
  local o = io.open(report, "w")
  o:write(string.format("   %-9s %9s %7s %9s %9s\n", "endpoint", "requests", "errors", "p50_ms", "p99_ms"))
  for _, m in ipairs(mix) do
    local all = lat[m[1]]
    table.sort(all)
    local function pct(p)
      if #all == 0 then return 0 end
      return all[math.max(1, math.ceil(#all * p))]
    end
    o:write(string.format("   %-9s %9d %7d %9.2f %9.2f\n", m[1], #all, errs[m[1]], pct(0.5), pct(0.99)))
  end
  o:close()
end
