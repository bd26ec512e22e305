-- chat.lua: runs over the game's answer to the chat's request for new messages. It runs
-- in a fresh interpreter every time (chat requests run beside the pages, several at
-- once) and keeps what it must remember with get_chat_state / set_chat_state.
--
-- Called with one table per request: text (the answer), path and query (of the URL it
-- came from), requestpath and requestquery (of the URL asked for), raw_input_params
-- (the parameters of both queries and of the form, as a printed list). Returns the text
-- to send.
--
-- This one changes nothing.
return function(page)
  return page.text
end
