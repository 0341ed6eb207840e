-- Turns the downloaded game-data files in cache/files/ into the two data files
-- that scripts read through the program, cache/data/choice-spoilers and
-- cache/data/pulverize-groups, both in the program's value notation. Both are
-- written on every run, as an empty list when the downloads give nothing usable,
-- so that a reader never meets a missing or half-written file.
--
-- Downloaded text is only ever data here: it is split into lines and fields and
-- compared, never compiled or run.

local DOWNLOADS = "cache/files/"
local DATA = "cache/data/"

---------------------------------------------------------------------------
-- Reading the downloaded tables

-- The whole file, or nil when it is missing or unreadable: a download that
-- failed leaves an older copy or none.
local function read_downloaded(name)
  local file = io.open(DOWNLOADS .. name, "rb")
  if not file then return nil end
  local text = file:read("*a")
  file:close()
  return text
end

-- The rows of a tab-separated table, each a list of its fields. Comment lines
-- ("#") and blank lines are left out; a version line or an error page simply
-- yields rows that match nothing below.
local function table_rows(text)
  local rows = {}
  if not text then return rows end
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    line = line:gsub("\r$", "")
    if line:find("%S") and not line:find("^%s*#") then
      local fields = {}
      for field in (line .. "\t"):gmatch("([^\t]*)\t") do fields[#fields + 1] = field end
      rows[#rows + 1] = fields
    end
  end
  return rows
end

-- The text without blanks at either end, in time linear in its length (a field
-- may be any length): both patterns are anchored at the start, and the second
-- one runs only when a non-blank is there to end it.
local function trim(text)
  if not text:find("%S") then return "" end
  return (text:match("^%s*(.*%S)"))
end

---------------------------------------------------------------------------
-- Pulverize groups: equipment by the slot it is worn in, since equipment is
-- what a player can pulverize. An item row of items.txt starts with the item's
-- id and name; its slot is the first later field that names one (a field may
-- list several uses separated by commas).

local SLOTS = {
  { use = "hat", label = "hats" },
  { use = "shirt", label = "shirts" },
  { use = "container", label = "back items" },
  { use = "weapon", label = "weapons" },
  { use = "offhand", label = "off-hand items" },
  { use = "pants", label = "pants" },
  { use = "accessory", label = "accessories" },
}

local SLOT_OF_USE = {}
for _, slot in ipairs(SLOTS) do SLOT_OF_USE[slot.use] = slot end

-- The item id of a row, or nil. Ids have at most nine digits, so they stay
-- exact as Lua numbers.
local function item_id(fields)
  local id = fields[1] and fields[1]:match("^%s*(%d%d?%d?%d?%d?%d?%d?%d?%d?)%s*$")
  id = id and tonumber(id)
  if id and id > 0 then return id end
  return nil
end

local function slot_of(fields)
  for i = 3, #fields do
    for use in fields[i]:gmatch("[^,]+") do
      local slot = SLOT_OF_USE[trim(use)]
      if slot then return slot end
    end
  end
  return nil
end

-- A list of {label = text, items = ascending ids}, one per slot with items, in
-- the order of SLOTS.
local function pulverize_groups(item_rows)
  local ids_of_slot = {}
  local seen = {}
  for _, fields in ipairs(item_rows) do
    local id = item_id(fields)
    local slot = id and slot_of(fields)
    if slot and not seen[id] then
      seen[id] = true
      ids_of_slot[slot] = ids_of_slot[slot] or {}
      table.insert(ids_of_slot[slot], id)
    end
  end
  local groups = {}
  for _, slot in ipairs(SLOTS) do
    local ids = ids_of_slot[slot]
    if ids then
      table.sort(ids)
      groups[#groups + 1] = { label = slot.label, items = ids }
    end
  end
  return groups
end

---------------------------------------------------------------------------
-- Choice spoilers: none of the downloaded tables carries the options of choice
-- adventures, so the list of fallback spoilers has no source and stays empty.
-- Each entry would be {number = choice number, spoilers = list of texts}.

local function choice_spoilers()
  return {}
end

---------------------------------------------------------------------------
-- The value notation, as the program reads it back

-- The characters of a byte string as the program reads a data file: each
-- well-formed UTF-8 sequence is one character, characters above 255 become
-- "?" (the program's texts hold one byte per character), and any other byte is
-- the character of its own value.
local function characters(bytes)
  local codes = {}
  local i, n = 1, #bytes
  while i <= n do
    local lead = bytes:byte(i)
    local length, code = 0, 0
    if lead < 0x80 then
      length, code = 1, lead
    elseif lead >= 0xC0 and lead < 0xE0 then
      length, code = 2, lead - 0xC0
    elseif lead >= 0xE0 and lead < 0xF0 then
      length, code = 3, lead - 0xE0
    elseif lead >= 0xF0 and lead < 0xF8 then
      length, code = 4, lead - 0xF0
    end
    local well_formed = length > 0 and i + length - 1 <= n
    for k = 1, length - 1 do
      if not well_formed then break end
      local following = bytes:byte(i + k)
      well_formed = following >= 0x80 and following < 0xC0
      code = code * 64 + (following - 0x80)
    end
    -- Overlong forms, surrogates and codes beyond Unicode are no UTF-8.
    local smallest = ({ 0, 0x80, 0x800, 0x10000 })[length]
    if well_formed and (code < smallest or code > 0x10FFFF or (code >= 0xD800 and code <= 0xDFFF)) then
      well_formed = false
    end
    if well_formed then
      codes[#codes + 1] = code <= 255 and code or 63
      i = i + length
    else
      codes[#codes + 1] = lead
      i = i + 1
    end
  end
  return codes
end

local CONTROL_NAMES = {
  [0] = "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a", "b", "t", "n", "v", "f", "r", "SO", "SI",
  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
}

local DIGIT_0, DIGIT_9, LETTER_H = 48, 57, 72

-- A quoted text: the text between double quotes with its escapes. "\&" ends a
-- decimal escape before a digit and \SO before an H, where the reader would
-- otherwise take the digit, or \SOH, as part of the escape.
local function quoted(bytes)
  local codes = characters(bytes)
  local out = { '"' }
  for k, code in ipairs(codes) do
    local following = codes[k + 1]
    local piece
    if code == 34 then
      piece = '\\"'
    elseif code == 92 then
      piece = "\\\\"
    elseif code < 32 then
      piece = "\\" .. CONTROL_NAMES[code]
      if code == 14 and following == LETTER_H then piece = piece .. "\\&" end
    elseif code == 127 then
      piece = "\\DEL"
    elseif code > 127 then
      piece = "\\" .. code
      if following and following >= DIGIT_0 and following <= DIGIT_9 then piece = piece .. "\\&" end
    else
      piece = string.char(code)
    end
    out[#out + 1] = piece
  end
  out[#out + 1] = '"'
  return table.concat(out)
end

local function list_of(pieces)
  return "[" .. table.concat(pieces, ",") .. "]"
end

local function pair_of(first, second)
  return "(" .. first .. "," .. second .. ")"
end

-- [[("choice number","<n>"),("spoilers","<list of quoted texts>")], ...]
local function choice_spoilers_text(entries)
  local pieces = {}
  for _, entry in ipairs(entries) do
    local spoilers = {}
    for _, spoiler in ipairs(entry.spoilers) do spoilers[#spoilers + 1] = quoted(spoiler) end
    pieces[#pieces + 1] = list_of({
      pair_of(quoted("choice number"), quoted(string.format("%d", entry.number))),
      pair_of(quoted("spoilers"), quoted(list_of(spoilers))),
    })
  end
  return list_of(pieces)
end

-- [("<label>",[id,...]), ...]
local function pulverize_groups_text(groups)
  local pieces = {}
  for _, group in ipairs(groups) do
    local ids = {}
    for _, id in ipairs(group.items) do ids[#ids + 1] = string.format("%d", id) end
    pieces[#pieces + 1] = pair_of(quoted(group.label), list_of(ids))
  end
  return list_of(pieces)
end

---------------------------------------------------------------------------
-- Writing: a whole temporary file beside the target, then a rename, so a
-- reader sees the old file or the new one and never a part.

local function write_data_file(name, text)
  local target = DATA .. name
  -- A name of its own per run: two updates may overlap.
  local temporary = string.format("%s.%s-%d.tmp", target, tostring({}):match("0x(%x+)") or "lua", os.time())
  local file, open_error = io.open(temporary, "wb")
  if not file then error("cannot write " .. target .. ": " .. tostring(open_error), 0) end
  local written, write_error = file:write(text, "\n")
  local closed, close_error = file:close()
  if not written or not closed then
    os.remove(temporary)
    error("cannot write " .. target .. ": " .. tostring(write_error or close_error), 0)
  end
  local renamed, rename_error = os.rename(temporary, target)
  if not renamed then
    os.remove(temporary)
    error("cannot replace " .. target .. ": " .. tostring(rename_error), 0)
  end
end

---------------------------------------------------------------------------

write_data_file("choice-spoilers", choice_spoilers_text(choice_spoilers()))
write_data_file("pulverize-groups", pulverize_groups_text(pulverize_groups(table_rows(read_downloaded("items.txt")))))
