-- printer.lua: the last script over a page before the browser gets it; whatever it
-- returns is what the browser shows.
--
-- Called with one table per request: text (the page), path and query (of the URL the
-- page came from), requestpath and requestquery (of the URL asked for),
-- raw_input_params (the parameters of both queries and of the form, as a printed
-- list). Returns the page text to send.
--
-- This one changes nothing.
return function(page)
  return page.text
end
