-- Forwards the browser's chat polls (/newchatmessages.php) and chat posts
-- (/submitnewchat.php) to the game and hands back the game's reply.

local function content_type_of(body)
  if body:match("^%s*[%[{]") then return "application/json; charset=UTF-8" end
  return "text/html; charset=UTF-8"
end

return function(request)
  local params = parse_request_param_string(request.raw_input_params or "[]") or {}
  -- A chat request does not tell the script the browser's method, and the game
  -- takes chat commands as a GET too (the program's own /whois lookup sends
  -- them so), so every chat request goes out as a GET with its parameters.
  local callback = lanternhopcore_async_submit_page("GET", request.request_path, #params > 0 and params or nil)
  local body, uri, error_uri = callback()
  if body == nil then
    -- Failing the call has the program log it and send an empty reply; the
    -- chat page simply polls again.
    error("chat request to " .. tostring(error_uri) .. " failed: " .. tostring(uri), 0)
  end
  return body, uri, content_type_of(body)
end
