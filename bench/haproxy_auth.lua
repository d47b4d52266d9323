-- What an HAProxy user would write without the agent: a Lua action asking the
-- gate's forward-auth endpoint over a connection of its own for each request,
-- the answer's status left in txn.chk_lua_status for the rules to act on.
-- The gate's HTTP listener: CHK_GATE_ADDRESS in HAProxy's environment, as
-- "unix@PATH" (a loopback port would run out of ephemeral ports to TIME_WAIT
-- at these rates) or an address with CHK_GATE_PORT.
local address = os.getenv("CHK_GATE_ADDRESS") or "127.0.0.1"
local port = tonumber(os.getenv("CHK_GATE_PORT") or "8181")
if address:sub(1, 5) == "unix@" then
  port = nil
end

core.register_action("chk_auth", { "http-req" }, function(txn)
  local s = core.tcp()
  s:settimeout(1)
  local status = 0
  local connected
  if port then
    connected = s:connect(address, port)
  else
    connected = s:connect(address)
  end
  if connected then
    s:send("GET /auth HTTP/1.1\r\nHost: chk-gate\r\nConnection: close\r\nX-Real-IP: " ..
      txn.f:src() .. "\r\nX-Original-URI: " .. txn.f:url() .. "\r\n\r\n")
    local line = s:receive("*l")
    if line then
      status = tonumber(line:match("^HTTP/1%.%d (%d%d%d)")) or 0
    end
  end
  s:close()
  txn:set_var("txn.chk_lua_status", status)
end)
