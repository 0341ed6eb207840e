-- Rewrites each game page before it reaches the browser. Every page passes
-- unchanged except the game's top menu, which gets a small lanternhop link at
-- its end, leading to the program's own script page.

local TOP_MENUS = { ["/topmenu.php"] = true, ["/awesomemenu.php"] = true }

local function escape_url(text)
  return (text:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", c:byte()) end))
end

-- The session's pwd, which the program's own pages ask for, or nil while the
-- game's status cannot be read (logged out, say).
local function session_pwd()
  local ok, status = pcall(get_status_info)
  if ok and type(status) == "table" and type(status.pwd) == "string" and status.pwd ~= "" then return status.pwd end
  return nil
end

local function lanternhop_note()
  local pwd = session_pwd()
  local label = "lanternhop"
  if pwd then
    label = '<a href="/lanternhop-script?pwd=' .. escape_url(pwd) .. '" target="mainpane">lanternhop</a>'
  end
  return '<span class="lanternhop-note" style="font-size: 75%;">&nbsp;[' .. label .. ']</span>'
end

-- The page with `insert` put before its last closing body tag (in any letter
-- case); a page without one is returned as it is.
local function before_body_end(page, insert)
  local lower = page:lower()
  local at, from = nil, 1
  while true do
    local found = lower:find("</body>", from, true)
    if not found then break end
    at, from = found, found + 1
  end
  if not at then return page end
  return page:sub(1, at - 1) .. insert .. page:sub(at)
end

return function(request)
  local page = request.text
  if TOP_MENUS[request.path] then return before_body_end(page, lanternhop_note()) end
  return page
end
