-- Run by ardour7-lua: creates a session with one stereo track, bypasses its panner
-- (left stays left), records SECONDS of the Dummy backend's silence as the track's
-- take and saves. The caller then replaces the take's source files with the signal to
-- export, and set-drive.lua adds the plug-in.
--
-- usage: ardour7-lua record-take.lua SESSION_DIR NAME SECONDS
local dir, name, seconds = arg[1], arg[2], tonumber(arg[3])

AudioEngine:set_backend("None (Dummy)", "", "")
local session = create_session(dir, name, 48000)
assert(session, "could not create the session")

local tracks = session:new_audio_track(2, 2, nil, 1, "Drive", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
track:panner_shell():set_bypassed(true)

track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
session:maybe_enable_record(false)
session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(500000)

local regions = 0
for region in track:to_track():playlist():region_list():iter() do
  regions = regions + 1
  print("region " .. region:name() .. " at " .. region:position():samples() .. ", "
        .. region:length():samples() .. " frames")
end
print("regions " .. regions)
session:save_state("", false, false, false, false, false)
close_session()
