-- Answers every page request of the browser. The program's own script pages
-- (/lanternhop-script, and the automation scripts under
-- /lanternhop-automation-script; the program checks their pwd before they get
-- here) are made here; every other request is forwarded to the game with the
-- browser's method and parameters, and the game's page is handed back.

local HTML = "text/html; charset=UTF-8"
local JSON = "application/json; charset=UTF-8"

-- The name under which the player's log key is kept in the character's script
-- state; parselog.lua finds it there in the logged states.
local LOG_KEY_STATE_NAME = "lanternhop-log-key"

local CONTENT_TYPES = {
  css = "text/css; charset=UTF-8",
  js = "text/javascript; charset=UTF-8",
  json = JSON,
  txt = "text/plain; charset=UTF-8",
  xml = "text/xml; charset=UTF-8",
  gif = "image/gif",
  png = "image/png",
  jpg = "image/jpeg",
  jpeg = "image/jpeg",
  ico = "image/x-icon",
  svg = "image/svg+xml",
}

local function escape_html(text)
  return (tostring(text):gsub("[&<>\"']", {
    ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ['"'] = "&quot;", ["'"] = "&#39;",
  }))
end

local function escape_url(text)
  return (tostring(text):gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", c:byte()) end))
end

-- The request's parameters, query first and then form, as {key =, value =} pairs.
local function request_params(request)
  return parse_request_param_string(request.raw_input_params or "[]") or {}
end

-- The first parameter of that name, as the program itself looks one up.
local function param(params, name)
  for _, pair in ipairs(params) do
    if pair.key == name then return pair.value end
  end
  return nil
end

-- By the file name's extension; pages that answer JSON (api.php, say) are told
-- by their first character, which no HTML page starts with.
local function content_type_of(uri, body)
  local ok, path = pcall(lanternhopcore_splituri, uri)
  local extension = ok and path:match("%.([%w_]+)$")
  local by_extension = extension and CONTENT_TYPES[extension:lower()]
  if by_extension then return by_extension end
  if body:match("^%s*[%[{]") then return JSON end
  return HTML
end

local function own_page(title, body, pwd)
  local style = ""
  if pwd then
    style = '<link rel="stylesheet" type="text/css" href="/lanternhop-fileserver?pwd=' .. escape_url(pwd)
        .. '&amp;filename=css/lanternhop.css">'
  end
  return "<html><head><title>" .. escape_html(title) .. "</title>" .. style .. '</head><body class="lanternhop">'
      .. "<h3>" .. escape_html(title) .. "</h3>" .. body .. "</body></html>"
end

local function status_or_nil()
  local ok, status = pcall(get_status_info)
  if ok and type(status) == "table" then return status end
  return nil
end

-- The player's secret for their uploaded ascension logs: the log service lists a
-- player's logs only to whoever shows its digest. Made once per character from
-- the session's pwd (which only this player sees), the clock and a fresh
-- address, and kept in the character's script state, so it lasts across
-- sessions and ascensions and every logged page carries it. Nil while the state
-- cannot be read.
local function log_key()
  if not lanternhop_can_read_state() then return nil end
  local stored = get_state("character", LOG_KEY_STATE_NAME)
  if stored then
    local ok, key = pcall(fromjson, stored)
    if ok and type(key) == "string" and key:match("^%x+$") then return key end
  end
  local status = status_or_nil()
  local pwd = status and status.pwd
  if type(pwd) ~= "string" or pwd == "" then return nil end
  local key = lanternhop_md5(table.concat({ pwd, tostring(os.time()), tostring(os.clock()), tostring({}) }, "|"))
  set_state("character", LOG_KEY_STATE_NAME, tojson(key))
  return key
end

local function script_page(params)
  local pwd = param(params, "pwd") or ""
  local body = "<p>Version: " .. escape_html(get_current_lanternhop_version()) .. "</p>"
      .. "<p>Script state: " .. (lanternhop_can_read_state() and "readable" or "not readable yet") .. "</p>"
      .. '<p><a href="/custom-logs?pwd=' .. escape_url(pwd) .. '">Ascension logs</a></p>'
  return own_page("lanternhop", body, pwd)
end

local function view_ascension_logs(pwd)
  local title = "Uploaded ascension logs"
  local status = status_or_nil()
  local made, key = pcall(log_key)
  if not status or not made or not key then
    return own_page(title, "<p>The game's status or the script state is not available yet; load a game page first.</p>", pwd)
  end
  local ok, reply = pcall(lanternhop_list_ascension_logs, tonumber(status.playerid), lanternhop_md5(key))
  if not ok then
    return own_page(title, "<p>The log service could not be asked:</p><pre>" .. escape_html(reply) .. "</pre>", pwd)
  end
  return own_page(title, "<pre>" .. escape_html(reply) .. "</pre>", pwd)
end

local AUTOMATION_SCRIPTS = {
  ["view-ascension-logs"] = view_ascension_logs,
}

local function automation_script_page(params)
  local pwd = param(params, "pwd") or ""
  local name = param(params, "automation-script")
  local script = name and AUTOMATION_SCRIPTS[name]
  if not script then
    return own_page("lanternhop", "<p>No automation script named " .. escape_html(name or "") .. ".</p>", pwd)
  end
  return script(pwd)
end

local function game_page(request, params)
  local path = request.request_path
  local method = request.request_type == "POST" and "POST" or "GET"
  -- A POST always sends its form, even an empty one; a GET only a query it had.
  local form = nil
  if method == "POST" or #params > 0 then form = params end
  local body, uri, error_uri = lanternhopcore_async_submit_page(method, path, form)()
  if body == nil then
    -- uri holds the program's error page here.
    return uri, error_uri or path, HTML
  end
  return body, uri, content_type_of(uri, body)
end

return function(request)
  local params = request_params(request)
  local path = request.request_path
  if path == "/lanternhop-script" then return script_page(params), path, HTML end
  if path == "/lanternhop-automation-script" then return automation_script_page(params), path, HTML end
  -- Made early, so the pages of a new character's first ascension already carry it.
  pcall(log_key)
  return game_page(request, params)
end
