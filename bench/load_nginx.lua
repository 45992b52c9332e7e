-- wrk script for bench/load_day.sh: requests to nginx that look like a
-- site's traffic (pages, assets, 404s, a failing backend, crawlers, several
-- hosts, referers), each connection paced by KV_DELAY_MS.
local delay_ms = tonumber(os.getenv("KV_DELAY_MS") or "50")
local hosts = { "www.load.example", "www.load.example", "www.load.example", "shop.load.example" }
local pages = { "/", "/about", "/news/1", "/news/2", "/news/3", "/products?id=7", "/search?q=kestrel",
                "/blog/2026/midnight", "/contact" }
local assets = { "/app.js", "/style.css", "/logo.png", "/favicon.ico" }
local agents = {
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1",
  "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
  "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
  "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
}
local referers = { "", "", "https://www.google.com/", "https://news.example/item?id=3" }
local n = 0

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "1", 16) % 100000)
end

function delay()
  return delay_ms
end

function request()
  n = n + 1
  local r = math.random(100)
  local path
  if r <= 55 then
    path = pages[math.random(#pages)]
  elseif r <= 85 then
    path = assets[math.random(#assets)]
  elseif r <= 95 then
    path = "/missing/" .. math.random(50)
  else
    path = "/fail/" .. math.random(5)
  end
  local headers = {
    ["Host"] = hosts[math.random(#hosts)],
    ["User-Agent"] = agents[math.random(#agents)],
  }
  local ref = referers[math.random(#referers)]
  if ref ~= "" then headers["Referer"] = ref end
  return wrk.format("GET", path, headers)
end
