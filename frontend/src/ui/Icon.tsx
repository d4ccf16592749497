// The shared icon set: stroke icons on a 24-unit grid, by name.
import {
  AppWindow, ArrowLeftRight, AtSign, Ban, BellOff, Camera, Check, ChevronDown, ChevronLeft, ChevronRight,
  CircleAlert, Clock, Copy, CornerUpLeft, Crown, Download, Ellipsis, Expand, Eye, EyeOff, File, Flag, Folder,
  Frown, Gamepad2, HeadphoneOff, Headphones, Inbox, LayoutGrid, Link, LoaderCircle, Lock, Maximize2, Megaphone,
  Meh, Menu, MessageSquare, Mic, MicOff, Minimize2, Monitor, Music, Paperclip, Pause, Pencil, Phone, PhoneOff,
  Play, Plus, Scissors, Search, Send, Settings, Shrink, Smile, SquareTerminal, Star, ThumbsDown, ThumbsUp,
  Trash2, User, UserPlus, Users, Video, VideoOff, Volume1, Volume2, VolumeX, X,
  type LucideIcon,
} from 'lucide-react';

export const ICONS = {
  ban: Ban,
  flag: Flag,
  crown: Crown,
  clock: Clock,
  pencil: Pencil,
  camera: Camera,
  swap: ArrowLeftRight,
  video: Video,
  'video-off': VideoOff,
  megaphone: Megaphone,
  grid: LayoutGrid,
  check: Check,
  'chevron-down': ChevronDown,
  'chevron-left': ChevronLeft,
  'chevron-right': ChevronRight,
  folder: Folder,
  trash: Trash2,
  copy: Copy,
  download: Download,
  expand: Expand,
  file: File,
  gamepad: Gamepad2,
  headphones: Headphones,
  'headphones-off': HeadphoneOff,
  loader: LoaderCircle,
  menu: Menu,
  maximize: Maximize2,
  'message-square': MessageSquare,
  mic: Mic,
  'mic-off': MicOff,
  minimize: Minimize2,
  monitor: Monitor,
  music: Music,
  paperclip: Paperclip,
  pause: Pause,
  phone: Phone,
  'phone-off': PhoneOff,
  play: Play,
  plus: Plus,
  prompt: SquareTerminal,
  scissors: Scissors,
  search: Search,
  send: Send,
  settings: Settings,
  smile: Smile,
  meh: Meh,
  frown: Frown,
  shrink: Shrink,
  users: Users,
  'at-sign': AtSign,
  'volume-1': Volume1,
  'volume-2': Volume2,
  'volume-x': VolumeX,
  window: AppWindow,
  x: X,
  'corner-up-left': CornerUpLeft,
  'more-horizontal': Ellipsis,
  eye: Eye,
  'eye-off': EyeOff,
  lock: Lock,
  'alert-circle': CircleAlert,
  user: User,
  'user-plus': UserPlus,
  link: Link,
  star: Star,
  'bell-off': BellOff,
  inbox: Inbox,
  'thumbs-up': ThumbsUp,
  'thumbs-down': ThumbsDown,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof ICONS;

export interface IconProps {
  name: IconName;
  size?: number;
  className?: string;
  /** Draws the icon struck through (a muted microphone, a hidden camera). */
  slashed?: boolean;
  filled?: boolean;
}

export function Icon({ name, size = 18, className, slashed = false, filled = false }: IconProps) {
  const Glyph = ICONS[name];
  return (
    <span className={`relative inline-flex shrink-0 ${className ?? ''}`} style={{ width: size, height: size }} aria-hidden="true" data-icon={name}>
      <Glyph size={size} strokeWidth={2} fill={filled ? 'currentColor' : 'none'} />
      {slashed && (
        <svg className="absolute inset-0" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round">
          <line x1="3" y1="3" x2="21" y2="21" />
        </svg>
      )}
    </span>
  );
}
