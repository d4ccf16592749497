export { InviteScreen } from '../../screens/invite/InviteScreen';
