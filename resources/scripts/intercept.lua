-- intercept.lua: chooses what the proxy fetches for a browser request. It runs when the
-- character's state could be read and the character variable "run automation scripts"
-- is not "no"; otherwise the proxy fetches the requested page itself.
--
-- Called with one table per request:
--   requestpath       the path the browser asked for, e.g. "/main.php"
--   requestquery      its query with the "?", or ""
--   raw_input_params  the query's parameters, then the form's, as a printed list
--   request_type      "POST" when the request carried form parameters, else "GET"
-- Returns the page text and the URL it came from.
--
-- This one fetches the page the browser asked for, so the proxy passes every page on as
-- it is. (submit_page takes the query as parameters, re-encoded; a form post carries
-- them in its body.)
return function(request)
  local code = parse_table_string(request.raw_input_params)
  local params = code ~= "" and loadstring(code)() or {}
  if request.request_type == "POST" then
    return submit_page("POST", request.requestpath, params)
  elseif #params > 0 then
    return submit_page("GET", request.requestpath, params)
  else
    return submit_page("GET", request.requestpath)
  end
end
