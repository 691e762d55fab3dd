// Presence colours and tones of users, shared by live sessions and voice.
import { presenceColor } from '../ipc/avatar';

export { PRESENCE_COLORS, presenceColor, NEUTRAL_PRESENCE_COLOR as NEUTRAL_COLOR } from '../ipc/avatar';
