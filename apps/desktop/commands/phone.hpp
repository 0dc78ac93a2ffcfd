#pragma once
// The phone-link, PC-VR and motion-capture commands: the pairing status and the paired phones; the PC-VR panel,
// always told "unsupported" here; the status, camera choice and requests of a running motion-capture session.
#include "commands/table.hpp"
#include "phone/mocap.hpp"
#include "store/payloads.hpp"

namespace quon_app_lib::commands {

void remote_state(Call&& call);
void remote_phones(Call&& call);
void remote_forget(Call&& call);
void pcvr_status(Call&& call);
void pcvr_start(Call&& call);
void pcvr_open_dashboard(Call&& call);
void pcvr_get_steamvr(Call&& call);
void pcvr_open_steamvr(Call&& call);
void mocap_status(Call&& call);
void mocap_camera(Call&& call);
void mocap_moved(Call&& call);
void mocap_calibrate(Call&& call);

}  // namespace quon_app_lib::commands
