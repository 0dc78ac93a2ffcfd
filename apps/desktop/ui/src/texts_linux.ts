// The texts whose Mac version points at a place or a behaviour of macOS, as a Linux desktop (X11) means them.
// Every language holds the same keys with the same placeholders as the table it stands in for; the key chord
// is written "⌃⌥" here too and rewritten by the PC wording like any other text.
import type { TextKey } from "./texts_en";

export type LinuxKey = Extract<
  TextKey,
  | "perm.screen.title"
  | "perm.screen.why"
  | "perm.screen.note"
  | "perm.ax.title"
  | "perm.ax.why"
  | "perm.ax.skipNote"
  | "perm.audio.title"
  | "perm.audio.why"
  | "perm.audio.skipNote"
  | "perm.waiting"
  | "perm.openAgain"
  | "mocap.denied"
  | "phone.hidden.noDaemon"
>;
export type LinuxTable = Record<LinuxKey, string>;

const en: LinuxTable = {
  "perm.screen.title": "Quonix can’t see your screens",
  "perm.screen.why": "It reads them from the X server, and no X server answers. Start Quonix in an X11 session.",
  "perm.screen.note": "Nothing needs allowing: on X11 every program may read the screen.",
  "perm.ax.title": "Arranging is off",
  "perm.ax.why":
    "Holding ⌃⌥ to arrange your monitors needs the X server’s XTest and XInput extensions, and this one lacks them.",
  "perm.ax.skipNote": "You can still use your monitors. Arranging with ⌃⌥ stays off on this X server.",
  "perm.audio.title": "No system sound to share",
  "perm.audio.why": "Quonix takes your PC’s sound from a PulseAudio or PipeWire sound server, and none is running.",
  "perm.audio.skipNote": "Everything else works; the glasses and your phone get no sound from this PC.",
  "perm.waiting": "Checking again…",
  "perm.openAgain": "Check again",
  "mocap.denied":
    "The camera can’t be opened: another program may be using it, or your user may not open /dev/video* (add it to the “video” group).",
  "phone.hidden.noDaemon":
    "Its announcer on your network, avahi-daemon, isn’t running. A phone that knows its address can still connect.",
};

const es: LinuxTable = {
  "perm.screen.title": "Quonix no puede ver tus pantallas",
  "perm.screen.why": "Las lee del servidor X, y ningún servidor X responde. Abre Quonix en una sesión X11.",
  "perm.screen.note": "No hay nada que permitir: en X11 cualquier programa puede leer la pantalla.",
  "perm.ax.title": "Ordenar está desactivado",
  "perm.ax.why":
    "Mantener ⌃⌥ para ordenar tus monitores necesita las extensiones XTest y XInput del servidor X, y este no las tiene.",
  "perm.ax.skipNote": "Puedes seguir usando tus monitores. Ordenar con ⌃⌥ queda desactivado en este servidor X.",
  "perm.audio.title": "No hay sonido del sistema que compartir",
  "perm.audio.why":
    "Quonix toma el sonido de tu PC de un servidor de sonido PulseAudio o PipeWire, y no hay ninguno en marcha.",
  "perm.audio.skipNote": "Todo lo demás funciona; las gafas y tu teléfono no reciben sonido de este PC.",
  "perm.waiting": "Comprobando otra vez…",
  "perm.openAgain": "Comprobar otra vez",
  "mocap.denied":
    "No se puede abrir la cámara: puede que otro programa la esté usando, o que tu usuario no pueda abrir /dev/video* (añádelo al grupo “video”).",
  "phone.hidden.noDaemon":
    "avahi-daemon, el servicio que lo anuncia en tu red, no está en marcha. Un teléfono que conozca su dirección aún puede conectarse.",
};

const ja: LinuxTable = {
  "perm.screen.title": "Quonix から画面が見えません",
  "perm.screen.why":
    "画面は X サーバーから読み取りますが、X サーバーが応答しません。X11 セッションで Quonix を起動してください。",
  "perm.screen.note": "許可は不要です。X11 ではどのプログラムも画面を読み取れます。",
  "perm.ax.title": "並べ替えはオフです",
  "perm.ax.why":
    "⌃⌥ を押したままモニターを並べ替えるには X サーバーの XTest と XInput 拡張が必要ですが、このサーバーにはありません。",
  "perm.ax.skipNote": "モニターはそのまま使えます。この X サーバーでは ⌃⌥ での並べ替えはオフのままです。",
  "perm.audio.title": "共有できるシステムサウンドがありません",
  "perm.audio.why":
    "Quonix は PC のサウンドを PulseAudio または PipeWire のサウンドサーバーから取得しますが、どちらも動いていません。",
  "perm.audio.skipNote": "ほかの機能はそのまま使えます。メガネとスマートフォンにはこの PC のサウンドが届きません。",
  "perm.waiting": "もう一度確認しています…",
  "perm.openAgain": "もう一度確認",
  "mocap.denied":
    "カメラを開けません。ほかのプログラムが使用中か、ユーザーが /dev/video* を開けない可能性があります（「video」グループに追加してください）。",
  "phone.hidden.noDaemon":
    "ネットワークに知らせる avahi-daemon が動いていません。アドレスを知っているスマートフォンからは接続できます。",
};

const zh: LinuxTable = {
  "perm.screen.title": "Quonix 看不到你的屏幕",
  "perm.screen.why": "它从 X 服务器读取屏幕，但没有 X 服务器响应。请在 X11 会话中启动 Quonix。",
  "perm.screen.note": "无需任何许可：在 X11 中，任何程序都可以读取屏幕。",
  "perm.ax.title": "排列功能已关闭",
  "perm.ax.why": "按住 ⌃⌥ 排列显示器需要 X 服务器的 XTest 和 XInput 扩展，而此服务器没有。",
  "perm.ax.skipNote": "你仍然可以使用显示器。在此 X 服务器上，⌃⌥ 排列功能保持关闭。",
  "perm.audio.title": "没有可共享的系统声音",
  "perm.audio.why": "Quonix 从 PulseAudio 或 PipeWire 声音服务器获取 PC 的声音，但两者都没有运行。",
  "perm.audio.skipNote": "其他功能照常使用；眼镜和手机不会收到这台 PC 的声音。",
  "perm.waiting": "正在重新检查…",
  "perm.openAgain": "重新检查",
  "mocap.denied": "无法打开摄像头：可能有其他程序正在使用它，或者你的用户无权打开 /dev/video*（请将其加入“video”组）。",
  "phone.hidden.noDaemon": "在网络上宣告它的 avahi-daemon 没有运行。知道其地址的手机仍可连接。",
};

const ko: LinuxTable = {
  "perm.screen.title": "Quonix가 화면을 볼 수 없어요",
  "perm.screen.why": "화면은 X 서버에서 읽는데, 응답하는 X 서버가 없어요. X11 세션에서 Quonix를 실행하세요.",
  "perm.screen.note": "허용할 것은 없어요: X11에서는 어떤 프로그램이든 화면을 읽을 수 있어요.",
  "perm.ax.title": "배치가 꺼져 있어요",
  "perm.ax.why": "⌃⌥를 누른 채로 모니터를 배치하려면 X 서버의 XTest와 XInput 확장이 필요한데, 이 서버에는 없어요.",
  "perm.ax.skipNote": "모니터는 그대로 쓸 수 있어요. 이 X 서버에서는 ⌃⌥ 배치가 꺼져 있어요.",
  "perm.audio.title": "공유할 시스템 소리가 없어요",
  "perm.audio.why": "Quonix는 PulseAudio나 PipeWire 사운드 서버에서 PC의 소리를 가져오는데, 실행 중인 서버가 없어요.",
  "perm.audio.skipNote": "다른 기능은 모두 작동해요. 안경과 휴대폰에는 이 PC의 소리가 전달되지 않아요.",
  "perm.waiting": "다시 확인하는 중…",
  "perm.openAgain": "다시 확인",
  "mocap.denied":
    "카메라를 열 수 없어요: 다른 프로그램이 사용 중이거나, 사용자가 /dev/video*를 열 수 없어요(“video” 그룹에 추가하세요).",
  "phone.hidden.noDaemon":
    "네트워크에 알리는 avahi-daemon이 실행되고 있지 않아요. 주소를 아는 휴대폰은 그래도 연결할 수 있어요.",
};

export const linuxTables = { en, es, ja, zh, ko };
