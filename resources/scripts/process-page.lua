-- process-page.lua: runs over every game page the proxy fetches (the browser's pages and
-- the pages other scripts fetch) before anything else sees it. The page-load log keeps
-- the page as it was received, before this script.
--
-- Called with one table per page: text (the page), path and query (of the URL the page
-- came from), requestpath and requestquery (of the URL asked for), raw_input_params
-- (the parameters of both queries and of the form, as a printed list). Returns the new
-- page text.
--
-- This one changes nothing.
return function(page)
  return page.text
end
