-- Run by ardour7-lua: loads a session, inserts the plug-in with unique ID PLUGIN_ID on
-- the master bus right after its fader (unless it is there already), sets its
-- parameter 0 to VALUE through Ardour's parameter control, reads it back and saves.
--
-- The master bus, after its fader: when an export starts, Ardour ramps the gain of
-- the first few thousand frames somewhere between a track's fader and the master
-- bus's fader (on the track, before or after its fader, the plug-in's output was
-- ramped). After the master's fader only the bus's outputs follow, so the ramp
-- reaches the plug-in as part of its input, as in the export without the plug-in.
--
-- usage: ardour7-lua set-drive.lua SESSION_DIR NAME PLUGIN_ID VALUE
local dir, name, pluginId, value = arg[1], arg[2], arg[3], tonumber(arg[4])

AudioEngine:set_backend("None (Dummy)", "", "")
local session = load_session(dir, name)
assert(session, "could not load the session")
local bus = session:master_out()

local plugin = bus:nth_plugin(0)
if plugin:isnil() then
  plugin = ARDOUR.LuaAPI.new_plugin(session, pluginId, ARDOUR.PluginType.LXVST, "")
  assert(not plugin:isnil(), "the plug-in " .. pluginId .. " was not found in the cache")
  local fader
  local i = 0
  while not bus:nth_processor(i):isnil() do
    if bus:nth_processor(i):sameinstance(bus:amp()) then fader = i end
    i = i + 1
  end
  assert(fader, "the master bus has no fader")
  assert(bus:add_processor_by_index(plugin, fader + 1, nil, true) == 0, "could not insert the plug-in")
end
assert(ARDOUR.LuaAPI.set_processor_param(plugin, 0, value), "could not set the parameter")
local readBack = ARDOUR.LuaAPI.get_processor_param(plugin, 0, true)

local order = {}
local i = 0
while not bus:nth_processor(i):isnil() do
  order[#order + 1] = bus:nth_processor(i):display_name()
  i = i + 1
end
print("master bus: " .. table.concat(order, ", "))
print("plugin " .. plugin:display_name() .. " parameter 0 = " .. readBack)
session:save_state("", false, false, false, false, false)
close_session()
