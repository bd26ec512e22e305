-- automate.lua: runs over the page of a browser request after it was fetched, when the
-- character's state could be read and the character variable "run automation scripts"
-- is not "no". It may fetch further pages (submit_page, async_submit_page).
--
-- Called with one table per request: text (the page), path and query (of the URL the
-- page came from), requestpath and requestquery (of the URL asked for),
-- raw_input_params (the request's parameters, as a printed list). Returns the new page
-- text.
--
-- This one changes nothing.
return function(page)
  return page.text
end
