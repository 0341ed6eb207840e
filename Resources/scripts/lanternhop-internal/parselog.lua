-- Turns the page-load log of one ascension into a small summary for the player:
-- who and which ascension, the time span, turns and pages per location, and the
-- items and meat the pages showed as gained. Records whose log it is with
-- set_log_info so that the summary can be uploaded.
--
-- Rows are read through the log functions of the parse run: get_log_lines,
-- get_line_text, get_line_allparams, get_url_path and time_to_number.

-- The name under which the browser-request script keeps the player's log key in
-- the character's script state (see browser-request.lua).
local LOG_KEY_STATE_NAME = "lanternhop-log-key"

-- The "status" object of an API status column, or nil when the load failed or
-- the text is no such document.
local function status_of(idx, column)
  local text = get_line_text(idx, column)
  if not text then return nil end
  local ok, document = pcall(fromjson, text)
  if not ok or type(document) ~= "table" or type(document.status) ~= "table" then return nil end
  return document.status
end

-- A number of a status, or nil when it is none or lies beyond what a Lua number
-- holds exactly, as count_of below skips over-long counts: differences and sums
-- of such numbers could reach an infinity that the summary could not be written
-- with.
local function number_of(value)
  local n = tonumber(value)
  if n and n > -1e15 and n < 1e15 then return n end
  return nil
end

-- The log key kept in the character set of a logged state text. The text is
-- the program's value notation: [("character",fromList [...]),("ascension",...
-- Inside a quoted text every double quote is escaped, so the unescaped
-- delimiters searched for here only occur in the structure itself.
local function log_key_in_state(state_text)
  if not state_text then return nil end
  local start = state_text:find('("character",fromList [', 1, true)
  if not start then return nil end
  local stop = state_text:find('),("ascension",', start, true) or #state_text
  local character_set = state_text:sub(start, stop)
  return character_set:match('%("' .. LOG_KEY_STATE_NAME:gsub("%-", "%%-") .. '","\\"(%x+)\\""%)')
end

-- A logged page is what the game server sent, and a parse holds up every page
-- load while it runs, so the text work below takes time in proportion to the
-- page whatever it holds: no pattern is tried again from every position of a
-- long run it cannot match.

-- The text without its tags: each "<" up to the next ">" goes. A "<" that no ">"
-- follows stays, with everything after it.
local function without_tags(text)
  local pieces, from = {}, 1
  while true do
    local open = text:find("<", from, true)
    local close = open and text:find(">", open + 1, true)
    if not close then break end
    pieces[#pieces + 1] = text:sub(from, open - 1)
    from = close + 1
  end
  pieces[#pieces + 1] = text:sub(from)
  return table.concat(pieces)
end

-- The text without blanks at either end. Both patterns are anchored at the
-- start, and the second one runs only when a non-blank is there to end it.
local function trimmed(text)
  if not text:find("%S") then return "" end
  return (text:match("^%s*(.*%S)"))
end

local function html_text(fragment)
  return trimmed((without_tags(fragment):gsub("&nbsp;", " ")))
end

-- A count as a page writes it ("1,234"), or nil when it is none or has more
-- digits than a Lua number holds exactly: such a count is skipped, never made
-- into an infinity that the summary could not be written with.
local function count_of(text)
  local digits = text:gsub(",", "")
  if digits == "" or #digits > 15 then return nil end
  return tonumber(digits)
end

-- Each text between `opening` and the next `closing`, in page order, the search
-- going on after that closing. When nothing closes a marker, no later one is
-- closed either, so the search ends there.
local function enclosed(page, opening, closing)
  local found, from = {}, 1
  while true do
    local _, opened = page:find(opening, from, true)
    local close = opened and page:find(closing, opened + 1, true)
    if not close then return found end
    found[#found + 1] = page:sub(opened + 1, close - 1)
    from = close + #closing
  end
end

-- Each (count, name) of "You acquire <b>3 names</b>" in page order. A marker
-- without a count is passed over, so a later one may stand inside its text.
local function counted(page)
  local found, from = {}, 1
  while true do
    local _, opened = page:find("You acquire <b>", from, true)
    if not opened then return found end
    local _, count_end, count = page:find("^([%d,]+) ", opened + 1)
    if count_end then
      local close = page:find("</b>", count_end + 1, true)
      if not close then return found end
      found[#found + 1] = { count = count, name = page:sub(count_end + 1, close - 1) }
      from = close + 4
    else
      from = opened + 1
    end
  end
end

-- Adds what the page shows as gained: "You acquire an item: <b>name</b>",
-- "You acquire <b>3 names</b>" and "You gain 1,234 Meat".
local function add_gains(page, items, totals)
  for _, name in ipairs(enclosed(page, "You acquire an item: <b>", "</b>")) do
    name = html_text(name)
    items[name] = (items[name] or 0) + 1
  end
  for _, gain in ipairs(counted(page)) do
    local count = count_of(gain.count)
    if count then
      local name = html_text(gain.name)
      items[name] = (items[name] or 0) + count
    end
  end
  for meat in page:gmatch("You gain ([%d,]+) Meat") do
    totals.meat = totals.meat + (count_of(meat) or 0)
  end
end

-- Fights and choices go on with the adventure that led to them, so their turns
-- belong to that location; any other page is a location of its own.
local function location_of(idx, current)
  local url = get_line_text(idx, "requestedurl") or ""
  local page = (get_url_path(url) or url):gsub("^/", "")
  if page == "adventure.php" then
    local ok, params = pcall(get_line_allparams, idx)
    local zone = ok and params and params.snarfblat
    local location = zone and ("adventure.php?snarfblat=" .. zone) or page
    return location, location
  end
  if (page == "fight.php" or page == "choice.php") and current then return current, current end
  return page, current
end

local function summarize()
  local summary = { pages = 0, turns = 0, meat_gained = 0 }
  local identity, first_pwd, log_key
  local locations, items = {}, {}
  local totals = { meat = 0 }
  local current_location
  local first_time, last_time, first_number, last_number
  local last_day

  local lines = get_log_lines()
  for _, idx in ipairs(lines) do
    summary.pages = summary.pages + 1

    local time = get_line_text(idx, "time")
    if time then
      local ok, number = pcall(time_to_number, time)
      if ok then
        if not first_number then first_time, first_number = time, number end
        last_time, last_number = time, number
      end
    end

    local before = status_of(idx, "statusbefore")
    local after = status_of(idx, "statusafter")
    local known = before or after
    if known and not identity and number_of(known.playerid) and known.name and number_of(known.ascensions) then
      identity = { playerid = number_of(known.playerid), name = tostring(known.name),
                   ascension = number_of(known.ascensions) + 1 }
      if known.pwd then first_pwd = tostring(known.pwd) end
    end
    if known and number_of(known.daysthisrun) then last_day = number_of(known.daysthisrun) end

    local location
    location, current_location = location_of(idx, current_location)
    local place = locations[location] or { location = location, pages = 0, turns = 0 }
    locations[location] = place
    place.pages = place.pages + 1
    local turns = before and after and number_of(after.turnsplayed) and number_of(before.turnsplayed)
        and number_of(after.turnsplayed) - number_of(before.turnsplayed)
    if turns and turns > 0 then
      place.turns = place.turns + turns
      summary.turns = summary.turns + turns
    end

    local page = get_line_text(idx, "pagetext")
    if page then add_gains(page, items, totals) end
  end

  -- The newest state is the likeliest to hold the key, so search from the end.
  for k = #lines, 1, -1 do
    log_key = log_key_in_state(get_line_text(lines[k], "stateafter"))
        or log_key_in_state(get_line_text(lines[k], "statebefore"))
    if log_key then break end
  end

  local places = {}
  for _, place in pairs(locations) do places[#places + 1] = place end
  table.sort(places, function(a, b)
    if a.turns ~= b.turns then return a.turns > b.turns end
    if a.pages ~= b.pages then return a.pages > b.pages end
    return a.location < b.location
  end)
  local gained = {}
  for name, count in pairs(items) do gained[#gained + 1] = { name = name, count = count } end
  table.sort(gained, function(a, b)
    if a.count ~= b.count then return a.count > b.count end
    return a.name < b.name
  end)

  summary.meat_gained = totals.meat
  summary.locations = places
  summary.items = gained
  summary.days = last_day
  if first_time then
    summary.first_page_time = first_time
    summary.last_page_time = last_time
    summary.seconds = last_number - first_number
  end
  if identity then
    summary.playerid = identity.playerid
    summary.character = identity.name
    summary.ascension = identity.ascension
    -- The key lets only this player list their uploads. It is the secret the
    -- browser-request script keeps in the character's state, which the logged
    -- states carry. A log from before that key existed still gets a key only the
    -- player knows, the session's pwd, so it uploads, but it will not show among
    -- the logs listed with the character's key.
    local key = log_key or first_pwd
    if key then set_log_info(identity.playerid, identity.name, identity.ascension, key) end
  end
  return summary
end

return summarize()
